"""The program's end while daemon threads are inside execute: the process
exits normally with its own status. A daemon thread that would take the
interpreter lock back once finalisation began (after a backoff, after its
effect's I/O, at the end of its call) is parked for good instead of being
ended mid-stack. Each run is a fresh interpreter: the process's fate is the
point."""
import concurrent.futures
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from journal_faults import postgres_url  # noqa: E402

SCRIPT = textwrap.dedent(r'''
    import os, socket, sys, threading, time
    from varn_core import VarnCore

    shape, run = sys.argv[1], sys.argv[2]
    core = VarnCore(journal_path=f"journal-{run}.db" if shape == "flow" else None)
    core.configure({"target": {"api": {"retry": {"attempts": 1000000, "schedule": "fixed(1ms)", "on": ["conn"]}}}})
    REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True}
    started = threading.Event()
    reader, writer = socket.socketpair()

    def io_effect(attempt):  # I/O with the interpreter lock given up inside the effect
        started.set()
        writer.send(b"x")
        reader.recv(1)
        time.sleep(0.0005)
        return {"status": "ok", "payload": attempt}

    def failing(attempt):  # retried after a 1 ms backoff, for ever
        started.set()
        return {"status": "error", "class": "conn", "message": "down"}

    effect = failing if shape == "retrying" else io_effect
    if shape == "flow":
        core.enter_flow("main", "h")

    def poll():
        while True:
            core.execute(REQUEST, effect)

    for _ in range(4):
        threading.Thread(target=poll, daemon=True).start()
    assert started.wait(10)
    time.sleep(0.05)
    sys.exit(7)
''')


@pytest.mark.parametrize("shape", ["io", "retrying", "flow"])
def test_exit_with_daemon_threads_inside_execute(tmp_path, shape):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARN_EVENTS", None)
    for run in range(4):
        done = subprocess.run([sys.executable, "-c", SCRIPT, shape, str(run)], cwd=tmp_path, env=env, capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 7, (run, done.returncode, done.stderr[-2000:])


# The program's end with core threads at work: daemon threads inside calls
# (synchronous; awaited whose effect blocks in its first step, as a
# synchronous client inside an async effect does; awaited that only awaits),
# with no journal or as steps of a SQLite or PostgreSQL flow, and a lease
# heartbeat that logs at every renewal (its lease taken by another holder)
# while exit() runs. Every child must end with the program's own status.
MATRIX_CHILD = textwrap.dedent(r'''
    import asyncio, logging, os, sqlite3, subprocess, sys, threading, time
    from varn_core import VarnCore, VarnCoreError

    kind, journal, situation, tag = sys.argv[1:5]
    url = os.environ.get("VARN_TEST_POSTGRES_URL", "")
    logging.getLogger("varn_core").addHandler(logging.NullHandler())
    logging.getLogger("varn_core").propagate = False
    REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True, "args_hash": "h"}

    def make_core(journal):
        if journal == "sqlite":
            return VarnCore(journal_path=f"journal-{tag}.db")
        core = VarnCore()
        if journal == "pg":
            core.configure({"journal": url})
        return core

    def take_lease(journal, flow_id):  # another holder takes the flow's lease
        expires = int(time.time() * 1000) + 600000
        sql = "UPDATE flows SET lease_holder = 'pid-1-0000000000000000', lease_expires = %d WHERE flow_id = '%s'"
        if journal == "pg":  # psql without the sanitizer this interpreter may have preloaded
            env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
            subprocess.run(["psql", url, "-qAtc", sql % (expires, flow_id)], env=env, check=True, timeout=60)
        else:
            with sqlite3.connect(f"journal-{tag}.db") as db:
                db.execute(sql % (expires, flow_id))

    core = make_core(journal)
    heartbeat = None
    if situation == "heartbeat":
        heartbeat = core if journal != "none" else make_core("sqlite")
        heartbeat.enter_flow("main", tag, lease_ms=2)  # renewed every millisecond
        take_lease(journal if journal != "none" else "sqlite", f"main#{tag}#")
    elif journal != "none":
        core.enter_flow("main", tag)

    def sync_effect(attempt):
        time.sleep(0.001)
        return {"status": "ok", "payload": attempt}

    async def blocking_effect(attempt):
        time.sleep(0.001)
        return {"status": "ok", "payload": attempt}

    async def awaiting_effect(attempt):
        await asyncio.sleep(0.001)
        return {"status": "ok", "payload": attempt}

    calls = threading.Semaphore(0)

    def run_sync(core=core, heartbeat=heartbeat):  # the daemon threads keep the handles alive
        while True:
            try:
                core.execute(REQUEST, sync_effect)
            except VarnCoreError:
                pass
            calls.release()

    def run_awaited(core=core, heartbeat=heartbeat):
        effect = blocking_effect if kind == "blocking" else awaiting_effect
        async def main():
            while True:
                try:
                    await core.execute_async(REQUEST, effect)
                except VarnCoreError:
                    pass
                calls.release()
        asyncio.run(main())

    for _ in range(4):
        threading.Thread(target=run_sync if kind == "sync" else run_awaited, daemon=True).start()
    for _ in range(8):
        assert calls.acquire(timeout=30)
    time.sleep(0.1)
    sys.exit(7)
''')

MATRIX_RUNS = 20


def run_children(tmp_path, argv_list, env):
    def run(argv):
        done = subprocess.run([sys.executable, "-c", MATRIX_CHILD, *argv], cwd=tmp_path, env=env, capture_output=True,
                              text=True, timeout=120)
        return argv, done.returncode, done.stderr[-1500:]

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        return list(pool.map(run, argv_list))


@pytest.mark.parametrize("situation", ["calls", "heartbeat"])
@pytest.mark.parametrize("journal", ["none", "sqlite", "pg"])
@pytest.mark.parametrize("kind", ["sync", "blocking", "awaiting"])
def test_exit_while_core_threads_work(tmp_path, kind, journal, situation):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARN_EVENTS", None)
    if journal == "pg":
        env["VARN_TEST_POSTGRES_URL"] = postgres_url()
    argv_list = [[kind, journal, situation, f"{kind[:2]}{journal}{situation[:2]}{os.getpid()}x{run}"]
                 for run in range(MATRIX_RUNS)]
    failures = [result for result in run_children(tmp_path, argv_list, env) if result[1] != 7]
    assert not failures, failures


# A thread stopped by the program's end may hold a handle's locks for good
# (parked inside a flow step here); a finaliser that calls the handle during
# finalisation is refused at once instead of waiting for ever.
HELD_AT_EXIT = textwrap.dedent(r'''
    import gc, os, sys, threading, time
    from varn_core import VarnCore

    core = VarnCore(journal_path="journal.db")
    core.enter_flow("main", "h")
    inside = threading.Event()

    def effect(attempt):
        inside.set()
        time.sleep(0.5)  # takes the interpreter lock back after finalisation began
        return {"status": "ok", "payload": attempt}

    request = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True, "args_hash": "h"}
    threading.Thread(target=core.execute, args=(request, effect), daemon=True).start()
    assert inside.wait(30)

    class Closer:
        def __init__(self, core):
            self.core = core

        def __del__(self, write=os.write):
            try:
                self.core.exit_flow("completed")
                write(1, b"exited\n")
            except Exception as refused:
                write(1, f"{type(refused).__name__}: {refused}\n".encode())

    gc.disable()
    closer = Closer(core)
    closer.cycle = closer  # collected during finalisation, after the daemon thread's stop
    del closer
    sys.exit(7)
''')


def test_a_finaliser_is_refused_the_locks_of_a_stopped_thread(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARN_EVENTS", None)
    done = subprocess.run([sys.executable, "-c", HELD_AT_EXIT], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 7, (done.returncode, done.stderr[-2000:])
    assert done.stdout == ("VarnCoreError: VARN-E040: the handle is in use by a thread that the program's end "
                           "stopped; not waiting for it\n"), done.stdout
