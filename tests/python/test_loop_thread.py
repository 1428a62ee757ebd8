"""A blocking method called on an event loop's thread while an awaited step
of the open flow is in flight on that loop never waits for it (the step can
only end on that very thread): it refuses at once with VARN-E040, and the
loop goes on. Each case runs in its own interpreter, so that a loop that
hangs fails the case instead of the test run."""
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(r'''
    import asyncio, sys, threading
    from varn_core import VarnCore, VarnCoreError

    method, shape = sys.argv[1], sys.argv[2]
    REQUEST = {"v": 1, "target": "api", "op": "POST /x", "idempotent": True, "args_hash": "h"}
    core = VarnCore(journal_path="journal.db")
    core.enter_flow("main", "h")
    calls = {
        "execute": lambda: core.execute(REQUEST, lambda attempt: {"status": "ok", "payload": 2}),
        "journal_time": lambda: core.journal_time("t", 42),
        "journal_random": lambda: core.journal_random("r", b"xy"),
        "recorded_idempotency_key": lambda: core.recorded_idempotency_key("api#h"),
        "enter_flow": lambda: core.enter_flow("other", "h"),
        "exit_flow": lambda: core.exit_flow("completed"),
    }
    in_effect, released = (asyncio.Event(), asyncio.Event()) if shape == "gather" else (None, None)

    async def effect(attempt):
        if released is not None:
            in_effect.set()
            await released.wait()
        return {"status": "ok", "payload": 1}

    def blocking_call():
        try:
            calls[method]()
            return "returned"
        except VarnCoreError as error:
            return (error.code, error.message)

    async def other():
        await in_effect.wait()  # the step holds the slot, its effect waits on this loop
        seen = blocking_call()
        released.set()
        return seen

    async def main():
        if shape == "gather":
            step, seen = await asyncio.gather(core.execute_async(REQUEST, effect), other())
        else:  # started, not yet awaited
            future = core.execute_async(REQUEST, effect)
            seen = blocking_call()
            step = await future
        return step, seen

    step, seen = asyncio.run(asyncio.wait_for(main(), 20))
    assert step["result"] == "ok" and step["replayed"] is False, step
    print(repr(seen))
    # Once the step is in, the same call from the loop's thread works.
    async def later():
        return blocking_call()
    print(repr(asyncio.run(later())))
''')

METHODS = ["execute", "journal_time", "journal_random", "recorded_idempotency_key", "enter_flow", "exit_flow"]


def run(tmp_path, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARN_EVENTS", None)
    try:
        done = subprocess.run([sys.executable, "-c", SCRIPT, *args], cwd=tmp_path, env=env, capture_output=True,
                              text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{args}: the event loop hung")
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@pytest.mark.parametrize("shape", ["gather", "started"])
@pytest.mark.parametrize("method", METHODS)
def test_blocking_method_on_the_loop_of_an_awaited_step_refuses(tmp_path, method, shape):
    refused, later = run(tmp_path, method, shape)
    assert refused == repr(("VARN-E040", f"{method} called on the event loop's thread while an awaited step of "
                                         "the open flow is running; await that step first"))
    assert later == "'returned'", later


REPORT_SCRIPT = textwrap.dedent(r'''
    import asyncio, threading
    from varn_core import VarnCore

    REQUEST = {"v": 1, "target": "api", "op": "POST /x", "idempotent": True, "args_hash": "h"}
    core = VarnCore(journal_path="journal.db")
    core.enter_flow("main", "h")
    step_in = threading.Event()
    reports = []

    async def effect(attempt):
        step_in.set()
        await asyncio.sleep(0.3)  # meanwhile another thread's call takes the handle and queues for the slot
        reports.append(core.report()["targets"])
        return {"status": "ok", "payload": 1}

    def other_thread():
        step_in.wait(10)
        core.execute(REQUEST, lambda attempt: {"status": "ok", "payload": 2})

    thread = threading.Thread(target=other_thread)
    thread.start()
    async def main():
        return await core.execute_async(REQUEST, effect)

    out = asyncio.run(asyncio.wait_for(main(), 20))
    thread.join(20)
    assert not thread.is_alive()
    assert out["result"] == "ok" and len(reports) == 1
    print(core.report()["targets"]["api"]["calls"])
''')


def test_report_inside_an_awaited_effect_while_another_thread_holds_the_handle(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARN_EVENTS", None)
    try:
        done = subprocess.run([sys.executable, "-c", REPORT_SCRIPT], cwd=tmp_path, env=env, capture_output=True,
                              text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("report waited for the handle held by a call that waits for this step")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["2"]
