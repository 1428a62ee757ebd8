"""A child made by os.fork builds its own shared run time: awaited and
synchronous calls work there, and it exits normally, even when the parent
forked while an awaited call was inside an effect on a worker thread."""
import os
import subprocess
import sys
import textwrap

# Runs in a fresh interpreter: the child must leave through a normal exit
# (its atexit hooks, the core's exit gate among them, run), which a child
# forked from pytest itself could not do.
SCRIPT = textwrap.dedent(r'''
    import asyncio, os, signal, sys, threading, time, traceback
    from varn_core import VarnCore

    REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True}

    async def ok(attempt):
        await asyncio.sleep(0.001)
        return {"status": "ok", "payload": os.getpid()}

    def ok_sync(attempt):
        return {"status": "ok", "payload": os.getpid()}

    async def gathered(core, n):
        outs = await asyncio.wait_for(asyncio.gather(*[core.execute_async(REQUEST, ok) for _ in range(n)]), 10)
        return [(o["result"], o["payload"]) for o in outs]

    core = VarnCore()
    assert asyncio.run(gathered(core, 20)) == [("ok", os.getpid())] * 20
    assert core.execute(REQUEST, ok_sync)["payload"] == os.getpid()

    # One more awaited call, held inside its effect on a worker thread (the
    # interpreter lock released) while the main thread forks.
    entered, release = threading.Event(), threading.Event()

    def held(attempt):
        entered.set()
        release.wait()
        return ok(attempt)

    async def one_held():
        return await core.execute_async(REQUEST, held)

    held_out = []
    loop_thread = threading.Thread(target=lambda: held_out.append(asyncio.run(one_held())))
    loop_thread.start()
    assert entered.wait(10)

    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            me = os.getpid()
            assert asyncio.run(gathered(core, 20)) == [("ok", me)] * 20
            assert core.execute(REQUEST, ok_sync)["payload"] == me
            fresh = VarnCore()
            assert asyncio.run(gathered(fresh, 5)) == [("ok", me)] * 5
            # The handle came along with the parent's counters: 22 calls by
            # the fork (the held one unfinished), 21 made here.
            api = core.report()["targets"]["api"]
            assert (api["calls"], api["successes"], api["failures"]) == (43, 42, 0), api
            code = 0
        except BaseException:
            traceback.print_exc()
        sys.exit(code)  # a normal exit: the atexit hooks run

    release.set()
    loop_thread.join(10)
    assert held_out and held_out[0]["payload"] == os.getpid(), held_out
    assert asyncio.run(gathered(core, 5)) == [("ok", os.getpid())] * 5

    deadline = time.monotonic() + 20
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            sys.exit("the forked child hung")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status) == 0, status
    print("fork ok")
''')


def test_forked_child_runs_awaited_and_synchronous_calls(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARN_EVENTS", None)
    done = subprocess.run([sys.executable, "-c", SCRIPT], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "fork ok"
