"""The program's end while daemon threads are inside execute: the process
exits normally with its own status. A daemon thread that would take the
interpreter lock back once finalisation began (after a backoff, after its
effect's I/O, at the end of its call) is parked for good instead of being
ended mid-stack. Each run is a fresh interpreter: the process's fate is the
point."""
import os
import subprocess
import sys
import textwrap

import pytest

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
