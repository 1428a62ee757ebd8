"""The program's end while daemon threads are inside execute: the process
exits normally with its own status. A daemon thread that would take the
interpreter lock back once finalisation began (after a backoff, after its
effect's I/O, at the end of its call) is parked for good instead of being
ended mid-stack. Each run is a fresh interpreter: the process's fate is the
point."""
import concurrent.futures
import os
import shutil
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


def run_many(commands, cwd, env, workers=None, timeout=120):
    """Runs each command ([python, "-c", script, arguments...]) as its own
    process, several at once; [(arguments, returncode or "timed out", stdout,
    stderr tail)]."""
    def run(argv):
        try:
            done = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired as hung:
            return argv[3:], "timed out", hung.stdout or "", (hung.stderr or b"")[-1500:]
        return argv[3:], done.returncode, done.stdout, done.stderr[-1500:]

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers or os.cpu_count() or 4) as pool:
        return list(pool.map(run, commands))


def module_env():
    """The environment of a child interpreter of any version: the module's
    folder only on its path (not this interpreter's own library)."""
    import varn_core
    env = dict(os.environ, PYTHONPATH=os.path.dirname(varn_core.__file__))
    env.pop("VARN_EVENTS", None)
    return env


RUNS = 20
HELD = "VARN-E040: the handle is in use by a thread that the program's end stopped; not waiting for it"

# A finaliser run during finalisation (a __del__ of an object in a reference
# cycle, or of a module global) calls every method of a handle that waits for
# its flow, while daemon threads stopped by the program's end may hold the
# flow for good: each answers or is refused at once, and the process exits
# with the program's own status.
#   awaited-step  a daemon thread's event loop holds an awaited flow step
#                 (its effect awaiting a long sleep): every method is refused
#   cycle         daemon threads in awaited flow steps of the handle, and in
#                 synchronous and awaited calls of another; the holder is in
#                 a reference cycle collected at finalisation
#   globals       the same threads; handle and holder are globals of a
#                 module of the program's
FINALISER_CHILD = textwrap.dedent(r'''
    import asyncio, gc, os, sys, threading, time, types
    from varn_core import VarnCore, VarnCoreError

    shape, tag = sys.argv[1:3]
    REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True, "args_hash": "h"}
    core = VarnCore(journal_path=f"journal-{tag}.db")
    core.enter_flow("main", tag)
    ok = lambda attempt: {"status": "ok", "payload": attempt}
    CALLS = {
        "execute": lambda core: core.execute(REQUEST, ok)["result"],
        "journal_time": lambda core: core.journal_time("now", 5),
        "journal_random": lambda core: core.journal_random("draw", b"x"),
        "recorded_idempotency_key": lambda core: core.recorded_idempotency_key("api#h"),
        "enter_flow": lambda core: core.enter_flow("other", tag)["status"],
        "exit_flow": lambda core: core.exit_flow("completed"),
    }

    class Holder:
        def __init__(self, core):
            self.core = core

        # What it uses is bound here: module globals may be gone when it runs.
        def __del__(self, write=os.write, calls=CALLS, refusal=VarnCoreError):
            for name, call in calls.items():
                try:
                    answer = repr(call(self.core))
                except refusal as refused:
                    answer = str(refused)
                write(1, f"{name}: {answer}\n".encode())

    started = threading.Semaphore(0)

    async def long_step(attempt):
        started.release()
        await asyncio.sleep(3)
        return ok(attempt)

    async def short_step(attempt):
        started.release()
        await asyncio.sleep(0.001)
        return ok(attempt)

    def sync_step(attempt):
        started.release()
        time.sleep(0.001)
        return ok(attempt)

    def awaited_calls(effect, core):
        async def main():
            while True:
                await core.execute_async(REQUEST, effect)
        asyncio.run(main())

    def sync_calls(core):
        while True:
            core.execute(REQUEST, sync_step)

    if shape == "awaited-step":
        threading.Thread(target=awaited_calls, args=(long_step, core), daemon=True).start()
        wanted = 1
    else:  # awaited flow steps on the handle; synchronous and awaited calls on another
        other = VarnCore()
        for target, args in [(awaited_calls, (short_step, core)), (awaited_calls, (short_step, core)),
                             (sync_calls, (other,)), (awaited_calls, (short_step, other))]:
            threading.Thread(target=target, args=args, daemon=True).start()
        wanted = 8
    for _ in range(wanted):
        assert started.acquire(timeout=30)
    if shape == "globals":
        # Globals of a module of the program's (the daemon threads' frames
        # keep __main__'s alive): dropped with the module at finalisation.
        state = types.ModuleType("program_state")
        state.core, state.holder = core, Holder(core)
        sys.modules["program_state"] = state
        del state
    else:
        gc.disable()
        holder = Holder(core)
        holder.cycle = holder
        del holder
    sys.exit(7)
''')


@pytest.mark.parametrize("shape", ["awaited-step", "cycle", "globals"])
def test_a_finaliser_calling_a_held_handle_is_answered_or_refused(tmp_path, shape):
    commands = [[sys.executable, "-c", FINALISER_CHILD, shape, f"{shape}{run}"] for run in range(RUNS)]
    results = run_many(commands, tmp_path, module_env(), timeout=60)
    failures = [result for result in results if result[1] != 7]
    assert not failures, failures
    for argv, _, stdout, stderr in results:
        lines = stdout.splitlines()
        assert [line.split(":")[0] for line in lines] == ["execute", "journal_time", "journal_random",
                                                          "recorded_idempotency_key", "enter_flow",
                                                          "exit_flow"], (argv, stdout, stderr)
        for line in lines:
            answer = line.split(": ", 1)[1]
            if shape == "awaited-step":
                assert answer == HELD, (argv, line)
            else:
                assert answer == HELD or "VARN-" not in answer, (argv, line)


def interpreters():
    """(version, executable) of this interpreter and of the 3.12 and 3.13
    that pyenv has, where it has them."""
    found = [(f"{sys.version_info.major}.{sys.version_info.minor}", sys.executable)]
    for version in ("3.12.1", "3.13.0"):
        prefix = None
        if shutil.which("pyenv"):
            done = subprocess.run(["pyenv", "prefix", version], capture_output=True, text=True)
            prefix = done.stdout.strip() if done.returncode == 0 else None
        found.append((version, os.path.join(prefix, "bin", "python3") if prefix else None))
    return found


# The thread that finalises the main interpreter may take the interpreter
# lock at the end, whatever thread ran exit hooks before:
#   exitfuncs-thread  a worker thread runs the exit functions
#                     (atexit._run_exitfuncs()) before the program ends
#   subinterpreter    the process's first handle is made in a sub-interpreter
#                     that a worker thread creates and destroys
# Daemon threads are inside calls when the program ends (they are parked);
# a handle that nothing else holds is released during finalisation.
FINALISING_THREAD_CHILD = textwrap.dedent(r'''
    import asyncio, atexit, sys, threading, types

    shape = sys.argv[1]
    REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True}

    def first_handle_in_a_subinterpreter():
        code = ("from varn_core import VarnCore\n"
                "VarnCore().execute(%r, lambda attempt: {'status': 'ok', 'payload': attempt})\n" % REQUEST)
        try:
            import _interpreters as subinterpreters  # 3.13
            interp = subinterpreters.create(subinterpreters.new_config("legacy"))
            failed = subinterpreters.run_string(interp, code)
            assert failed is None, failed
        except ImportError:
            import _xxsubinterpreters as subinterpreters
            try:
                interp = subinterpreters.create(isolated=False)  # 3.12: sharing the interpreter lock
            except TypeError:
                interp = subinterpreters.create()
            subinterpreters.run_string(interp, code)
        subinterpreters.destroy(interp)

    if shape == "subinterpreter":
        worker = threading.Thread(target=first_handle_in_a_subinterpreter)
        worker.start()
        worker.join()

    from varn_core import VarnCore

    calls = threading.Semaphore(0)

    def sync_calls(core):
        while True:
            core.execute(REQUEST, lambda attempt: {"status": "ok", "payload": attempt})
            calls.release()

    async def effect(attempt):
        await asyncio.sleep(0.001)
        return {"status": "ok", "payload": attempt}

    async def awaited_calls(core):
        while True:
            await core.execute_async(REQUEST, effect)
            calls.release()

    threading.Thread(target=sync_calls, args=(VarnCore(),), daemon=True).start()
    threading.Thread(target=asyncio.run, args=(awaited_calls(VarnCore()),), daemon=True).start()
    # Released at finalisation with the module holding it (the daemon
    # threads' frames keep __main__'s globals alive).
    state = types.ModuleType("program_state")
    state.core = VarnCore()
    sys.modules["program_state"] = state
    del state
    for _ in range(8):
        assert calls.acquire(timeout=30)
    if shape == "exitfuncs-thread":
        worker = threading.Thread(target=atexit._run_exitfuncs)
        worker.start()
        worker.join()
    sys.exit(7)
''')


@pytest.mark.parametrize("version,python", interpreters())
@pytest.mark.parametrize("shape", ["exitfuncs-thread", "subinterpreter"])
def test_the_thread_finalising_the_interpreter_ends_the_program(tmp_path, shape, version, python):
    if python is None or not os.path.exists(python):
        pytest.skip(f"no Python {version} under pyenv")
    commands = [[python, "-c", FINALISING_THREAD_CHILD, shape, str(run)] for run in range(RUNS)]
    failures = [result for result in run_many(commands, tmp_path, module_env(), timeout=60) if result[1] != 7]
    assert not failures, failures


# A child forked by a thread other than the main one, with a PostgreSQL
# handle inherited and used there (its journal's workers running in the
# child), ends when its program does: its thread returns, or SystemExit ends
# it, or (later-thread) the last of the program's threads in it ends. The
# parent reaps it.
FORKED_BY_A_THREAD = textwrap.dedent(r'''
    import os, sys, threading, time
    from varn_core import VarnCore

    shape = sys.argv[1]
    REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True}
    ok = lambda attempt: {"status": "ok", "payload": attempt}
    core = VarnCore()
    core.configure({"journal": os.environ["VARN_TEST_POSTGRES_URL"]})
    assert core.execute(REQUEST, ok)["result"] == "ok"
    reader, writer = os.pipe()
    forked = []

    def forking():
        pid = os.fork()
        if pid:
            forked.append(pid)
            return
        os.close(reader)
        assert core.execute(REQUEST, ok)["result"] == "ok"
        os.write(writer, b"called\n")
        if shape == "later-thread":
            def late():
                time.sleep(0.2)
                os.write(writer, b"late\n")
            threading.Thread(target=late).start()
        elif shape == "sys-exit":
            sys.exit(3)

    thread = threading.Thread(target=forking)
    thread.start()
    thread.join()
    os.close(writer)
    status = []
    waiter = threading.Thread(target=lambda: status.append(os.waitpid(forked[0], 0)[1]), daemon=True)
    waiter.start()
    waiter.join(30)
    if not status:
        os.kill(forked[0], 9)
        print("not reaped")
        sys.exit(1)
    with os.fdopen(reader) as heard:  # every end of the pipe the child had is closed now
        print("reaped", os.waitstatus_to_exitcode(status[0]), heard.read().split())
''')


@pytest.mark.parametrize("shape", ["return", "sys-exit", "later-thread"])
def test_a_child_forked_by_a_thread_ends_with_its_program(tmp_path, shape):
    env = module_env()
    env["VARN_TEST_POSTGRES_URL"] = postgres_url()
    commands = [[sys.executable, "-c", FORKED_BY_A_THREAD, shape, str(run)] for run in range(RUNS)]
    # Each run holds two journals' connections (the parent's and the child's).
    results = run_many(commands, tmp_path, env, workers=5, timeout=90)
    heard = "['called', 'late']" if shape == "later-thread" else "['called']"
    failures = [result for result in results if (result[1], result[2].strip()) != (0, f"reaped 0 {heard}")]
    assert not failures, failures
