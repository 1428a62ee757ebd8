"""A child made by os.fork builds its own shared run time: awaited and
synchronous calls work there, and it exits normally, even when the parent
forked while an awaited call was inside its effect on another thread's
event loop."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from journal_faults import postgres_url  # noqa: E402

# The fork of both scripts and its end: the parent forks once the process's
# other threads are asleep (tests/quiet_fork.py), waits for its child to
# exit 0, and kills it when it hangs.
WAIT_FOR_CHILD = textwrap.dedent(r'''
    import os, signal, sys, time
    from quiet_fork import fork_once_quiet

    def wait_for_child(pid, seconds):
        deadline = time.monotonic() + seconds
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
''')

# Runs in a fresh interpreter: the child must leave through a normal exit
# (its atexit hooks, the core's among them, run), which a child
# forked from pytest itself could not do.
SCRIPT = WAIT_FOR_CHILD + textwrap.dedent(r'''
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

    # One more awaited call, held inside its effect, which runs on the thread
    # of the call's event loop (waiting on an Event, the interpreter lock
    # released), while the main thread forks.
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

    pid = fork_once_quiet()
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

    wait_for_child(pid, 20)
    print("fork ok")
''')


def test_forked_child_runs_awaited_and_synchronous_calls(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARN_EVENTS", None)
    done = subprocess.run([sys.executable, "-c", SCRIPT], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "fork ok"


# A child forked while the parent's handle is busy: another thread inside a
# synchronous flow step (holding the handle and the flow), an awaited call
# queued for the flow, an open flow and a journal (SQLite or PostgreSQL).
# The child's first use rebuilds what belongs to a process; the parent's
# flow, calls and journal go on untouched.
BUSY_SCRIPT = WAIT_FOR_CHILD + textwrap.dedent(r'''
    import asyncio, json, os, pathlib, signal, sys, threading, time, traceback, uuid
    from varn_core import VarnCore

    url = sys.argv[1]
    REQUEST = {"v": 1, "target": "api", "op": "POST /x", "idempotent": True, "args_hash": "h"}
    core = VarnCore(journal_path=None if url else "journal.db")
    if url:
        core.configure({"journal": url})
    # Names of their own: the server keeps the flows of every earlier run, and
    # process ids come round again.
    flow = f"main-{uuid.uuid4().hex}"
    core.enter_flow(flow, "h")

    def ok_sync(attempt):
        return {"status": "ok", "payload": os.getpid()}

    async def ok_async(attempt):
        return {"status": "ok", "payload": os.getpid()}

    entered, release = threading.Event(), threading.Event()

    def held(attempt):
        entered.set()
        release.wait(30)
        return {"status": "ok", "payload": "held"}

    outs = {}
    sync_thread = threading.Thread(target=lambda: outs.update(sync=core.execute(REQUEST, held)))
    sync_thread.start()
    assert entered.wait(10)

    async def awaited():
        return await core.execute_async(REQUEST, ok_async)

    loop_thread = threading.Thread(target=lambda: outs.update(awaited=asyncio.run(awaited())))
    loop_thread.start()
    time.sleep(0.2)  # the awaited call is queued for the flow

    pid = fork_once_quiet()
    if pid == 0:
        code = 3
        try:
            me = os.getpid()
            out = core.execute(REQUEST, ok_sync)
            assert out["payload"] == me and "replayed" not in out, out  # the flow stayed the parent's
            assert asyncio.run(awaited())["payload"] == me
            assert core.report()["targets"]["api"]["successes"] >= 2
            child_flow = f"child-{uuid.uuid4().hex}"
            entered_child = core.enter_flow(child_flow, "h")
            assert entered_child["status"] == "running", entered_child
            assert core.execute(REQUEST, ok_sync)["replayed"] is False
            assert core.journal_time("t", 5) == 5
            core.exit_flow("completed")
            assert [r["step_key"] for r in core.steps_for_flow(child_flow + "#h#")] == ["flow:attempt", "api#h", "t"]
            started = time.monotonic()
            core.flush_events()
            assert time.monotonic() - started < 4, "flush waited for a writer that is not here"
            mine = [f for f in pathlib.Path(".varn/events").glob("*.ndjson")
                    if json.loads(f.read_text().splitlines()[0]).get("pid") == me]
            assert len(mine) == 1, mine
            events = [json.loads(line)["event"] for line in mine[0].read_text().splitlines()]
            assert events.count("call_end") == 3, events
            code = 0
        except BaseException:
            traceback.print_exc()
        sys.exit(code)

    release.set()
    sync_thread.join(20)
    loop_thread.join(20)
    assert outs["sync"]["payload"] == "held" and outs["sync"]["replayed"] is False, outs
    assert outs["awaited"]["replayed"] is False, outs
    core.exit_flow("completed")
    assert [r["step_key"] for r in core.steps_for_flow(flow + "#h#")] == ["flow:attempt", "api#h", "api#h"]

    wait_for_child(pid, 40)
    print("fork ok")
''')


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_child_of_a_busy_handle_rebuilds_what_belongs_to_a_process(tmp_path, backend):
    url = postgres_url() if backend == "postgres" else ""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), VARN_EVENTS="1")
    done = subprocess.run([sys.executable, "-c", BUSY_SCRIPT, url], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "fork ok"


# Forks while the core's own threads log: lease heartbeats whose flows
# another holder took over each make a warning every millisecond, on threads
# that never hold the interpreter lock. A fork can catch one of them inside
# the log queue's lock; the child, which has none of those threads, must
# still log its own records (and only its own), and exit.
LOGGING_THREADS_SCRIPT = WAIT_FOR_CHILD + textwrap.dedent(r'''
    import gc, logging, os, sqlite3, sys, traceback
    from varn_core import VarnCore

    parent_log = logging.getLogger("varn_core")
    parent_log.addHandler(logging.NullHandler())
    parent_log.propagate = False

    cores = []
    for i in range(16):
        path = f"journal-{i}.db"
        core = VarnCore(journal_path=path)
        core.enter_flow("main", "h", lease_ms=2)
        db = sqlite3.connect(path)
        with db:
            db.execute("UPDATE flows SET lease_holder = 'other', lease_expires = 9000000000000000")
        db.close()
        cores.append(core)
    del db
    gc.collect()  # no SQLite object of this module is left to the children

    os.mkdir("blocked")
    open(os.path.join("blocked", ".varn"), "w").close()  # the child's event feed cannot be created

    class Seen(logging.Handler):
        def __init__(self):
            super().__init__()
            self.texts = []

        def emit(self, record):
            self.texts.append(record.getMessage())

    def forked_child():
        code = 3
        try:
            seen = Seen()
            parent_log.addHandler(seen)
            os.chdir("blocked")
            os.environ["VARN_EVENTS"] = "1"
            VarnCore()  # logs that it runs without a feed
            assert len(seen.texts) == 1, seen.texts
            assert seen.texts[0].startswith("event sink unavailable; live events disabled"), seen.texts
            code = 0
        except BaseException:
            traceback.print_exc()
        sys.exit(code)  # a normal exit

    for n in range(40):
        cores[0].flush_events()  # the parent drains its queue as it goes
        pid = os.fork()
        if pid == 0:
            forked_child()
        wait_for_child(pid, 20)
    print("fork ok")
''')


# Children forked again and again while other threads of the parent are
# inside SQLite (flows with journaled steps on their own journal files,
# allocating, opening and locking all the while). SQLite's process-wide
# mutexes (its allocator's among them) are held across the fork, so no child
# inherits one locked by a thread that is not there: each child's first use
# opens the inherited handle's journal again and a new handle opens one of
# its own, and it exits in time.
SQLITE_BUSY_SCRIPT = WAIT_FOR_CHILD + textwrap.dedent(r'''
    import os, sys, threading, traceback
    from varn_core import VarnCore

    REQUEST = {"v": 1, "target": "api", "op": "POST /x", "idempotent": True, "args_hash": "h"}

    def ok(attempt):
        return {"status": "ok", "payload": os.getpid()}

    def flow(core, name):
        core.enter_flow(name, "h")
        out = core.execute(REQUEST, ok)
        assert core.journal_time("t", 1) == 1
        core.exit_flow("completed")
        return out

    stop = threading.Event()
    started = threading.Barrier(5)

    def busy(i):
        core = VarnCore(journal_path=f"busy{i}.db")
        flow(core, "warm")
        started.wait()
        n = 0
        while not stop.is_set():
            n += 1
            flow(core, f"busy-{n}")

    threads = [threading.Thread(target=busy, args=(i,), daemon=True) for i in range(4)]
    for t in threads:
        t.start()
    inherited = VarnCore(journal_path="inherited.db")
    flow(inherited, "parent")
    started.wait()

    for round in range(int(sys.argv[1])):
        pid = os.fork()
        if pid == 0:
            code = 3
            try:
                me = os.getpid()
                assert flow(inherited, f"child-{me}")["payload"] == me
                assert flow(VarnCore(journal_path=f"fresh-{me}.db"), "fresh")["payload"] == me
                code = 0
            except BaseException:
                traceback.print_exc()
            os._exit(code)  # the parent's busy threads are not here to join
        wait_for_child(pid, 20)

    stop.set()
    for t in threads:
        t.join(20)
    print("fork ok")
''')


# The AddressSanitizer runtime of this compiler keeps its allocator's locks
# across fork(): a child forked while another thread allocates can hang in
# its first malloc or free, whatever the module does.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the preloaded AddressSanitizer allocator is not fork-safe under allocating threads")
def test_children_forked_while_core_threads_log_can_log_and_exit(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARN_EVENTS", None)
    done = subprocess.run([sys.executable, "-c", LOGGING_THREADS_SCRIPT], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "fork ok"


# AddressSanitizer's own thread records are not fork-safe while other threads
# run: its children fail its internal checks, whatever the module does.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's runtime is not fork-safe while threads run")
def test_children_forked_while_threads_are_inside_sqlite_never_hang(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARN_EVENTS", None)
    done = subprocess.run([sys.executable, "-c", SQLITE_BUSY_SCRIPT, "40"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "fork ok"


# The child's first use opens the journal again; when that fails (here its
# directory is gone), the failure is a VarnCoreError the program can catch
# by name, and the handle goes on without a journal.
REOPEN_SCRIPT = textwrap.dedent(r'''
    import os, shutil, sys
    from varn_core import VarnCore, VarnCoreError

    core = VarnCore(journal_path="journal/journal.db")
    pid = os.fork()
    if pid == 0:
        shutil.rmtree("journal")
        try:
            core.persistent
            print("first use in the child raised nothing")
            os._exit(1)
        except VarnCoreError as error:
            print(error.code, error.message)
            os._exit(0 if core.persistent is False else 1)
        except BaseException as error:
            print("raised", type(error).__name__, error)
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))
''')


def test_child_whose_journal_cannot_be_opened_again_gets_a_core_error(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARN_EVENTS", None)
    done = subprocess.run([sys.executable, "-c", REOPEN_SCRIPT], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("VARN-E040 the journal could not be opened again in this fork child: "
                                  "journal open journal/journal.db: "), done.stdout
