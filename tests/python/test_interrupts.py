"""Ctrl-C during a synchronous call: on the main thread the call's waits (a
backoff, a Retry-After, a throttle, the handle's lock, the flow's lock) wake
for pending signals and run their handlers; a handler that raises ends the
call as a cancelled awaited call ends (what it did stays done) and its
exception propagates out of the method. KeyboardInterrupt and SystemExit
raised by an effect end the call the same way. Each case runs in its own
interpreter: the signal and the process's fate are the point."""
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(r'''
    import asyncio, os, signal, sqlite3, sys, threading, time
    from varn_core import VarnCore

    # A run started in the background by a shell without job control inherits
    # SIGINT ignored, and Python then installs no handler of its own.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    case = sys.argv[1]
    REQUEST = {"v": 1, "target": "api", "op": "POST /x", "idempotent": True, "args_hash": "h"}
    core = VarnCore(journal_path="journal.db")
    core.configure({"target": {
        "api": {"retry": {"attempts": 5, "schedule": "fixed(1h)", "on": ["conn", "5xx"]}},
        "slow": {"rate": "1/h"}}})
    ok = lambda attempt: {"status": "ok", "payload": attempt}
    sent = []

    def interrupt_soon(ready):
        # SIGINT once `ready` is set and the call had time to reach its wait.
        def send():
            ready.wait(10)
            time.sleep(0.1)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=send, daemon=True).start()

    def interrupted(call):
        try:
            call()
        except KeyboardInterrupt:
            return time.monotonic() - sent[0]
        raise AssertionError("no KeyboardInterrupt")

    ready = threading.Event()
    if case in ("backoff", "retry_after", "flow_step"):
        def failing(attempt):
            ready.set()
            if case == "retry_after":
                return {"status": "error", "class": "http", "http_status": 503, "message": "busy",
                        "retry_after_ms": 86400000}
            return {"status": "error", "class": "conn", "message": "down"}
        if case == "flow_step":
            core.enter_flow("main", "h")
        interrupt_soon(ready)
        latency = interrupted(lambda: core.execute(REQUEST, failing, "key-1"))
        api = core.report()["targets"]["api"]
        assert (api["calls"], api["attempts"], api["successes"], api["failures"]) == (1, 1, 0, 0), api
        if case == "flow_step":
            with sqlite3.connect("journal.db") as db:
                rows = db.execute("SELECT step_key, outcome FROM steps WHERE seq > 0").fetchall()
            assert rows == [("api#h", "running")], rows
            core.enter_flow("main", "h")  # a resume runs the cut step again with its recorded key
            assert core.recorded_idempotency_key("api#h") == "key-1"
    elif case == "throttle":
        slow = dict(REQUEST, target="slow")
        core.execute(slow, ok)
        ready.set()
        interrupt_soon(ready)
        latency = interrupted(lambda: core.execute(slow, ok))
    elif case in ("handle_lock", "flow_lock"):
        if case == "flow_lock":
            core.enter_flow("main", "h")
        held, release = threading.Event(), threading.Event()
        def holding(attempt):
            held.set()
            release.wait(20)
            return {"status": "ok", "payload": 1}
        other = threading.Thread(target=lambda: core.execute(REQUEST, holding))
        other.start()
        held.wait(10)
        ready.set()
        interrupt_soon(ready)
        call = (lambda: core.journal_time("t", 1)) if case == "flow_lock" else (lambda: core.report())
        latency = interrupted(call)
        release.set()
        other.join(20)
    elif case == "handler_returns":
        caught = []
        # The frame the handler interrupted tells where it ran: in the call's
        # wait it is the caller's, in an effect the effect's.
        signal.signal(signal.SIGINT, lambda signum, frame: caught.append(
            (frame.f_code.co_name, core.execute(REQUEST, ok)["trace_id"])))
        core.configure({"target": {"api": {"retry": {"attempts": 2, "schedule": "fixed(1s)", "on": ["conn"]}}}})
        main_thread = threading.main_thread().ident
        def first_fails(attempt):
            if attempt > 1:
                return ok(attempt)
            ready.set()
            return {"status": "error", "class": "conn", "message": "down"}
        def send_in_the_backoff():
            # Sent once the first attempt has returned: the main thread is
            # then back in the call, and this thread gets the interpreter lock
            # only when the call lets go of it, as its backoff does. No fixed
            # delay to bet on: the signal lands in the wait unless this thread
            # is kept off the CPU for the whole second the wait lasts.
            ready.wait(10)
            while sys._current_frames()[main_thread].f_code is first_fails.__code__:
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=send_in_the_backoff, daemon=True).start()
        out = core.execute(REQUEST, first_fails)
        assert out["result"] == "ok" and out["attempts"] == 2, out
        # The handler ran during the wait, its call ran once directly.
        assert caught == [("<module>", "t-nested")], caught
        latency = 0.0
    elif case in ("effect_interrupt", "async_effect_interrupt"):
        def raising(attempt):
            raise KeyboardInterrupt
        async def raising_async(attempt):
            raise KeyboardInterrupt
        async def main():
            return await core.execute_async(REQUEST, raising_async)
        try:
            if case == "effect_interrupt":
                core.execute(REQUEST, raising)
            else:
                asyncio.run(main())
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError("no KeyboardInterrupt")
        other = core.execute(REQUEST, lambda attempt: (_ for _ in ()).throw(ValueError("x")))
        assert other["error"]["class"] == "other", other  # other exceptions stay attempts
        latency = 0.0
    elif case in ("async_plain_interrupt", "async_exit", "async_step_interrupt", "async_retry_interrupt"):
        # An awaited call's effect stops the program: the exception leaves the
        # loop as asyncio's own tasks let it, and the call's awaitable fails
        # with it (it makes no further attempt).
        stopping = SystemExit(3) if case == "async_exit" else KeyboardInterrupt()
        attempts = []
        def plain(attempt):  # raises when called, before any awaitable exists
            attempts.append(attempt)
            raise stopping
        async def later(attempt):  # raises after a first attempt that failed
            attempts.append(attempt)
            if attempt == 1:
                return {"status": "error", "class": "conn", "message": "reset"}
            raise stopping
        if case == "async_step_interrupt":
            core.enter_flow("main", "interrupted")  # the attempt reaches the loop from a worker
        if case == "async_retry_interrupt":
            core.configure({"target": {"api": {"retry": {"attempts": 5, "schedule": "fixed(10ms)", "on": ["conn"]}}}})
        loop = asyncio.new_event_loop()
        futures = []
        async def main():
            futures.append(core.execute_async(REQUEST, later if case == "async_retry_interrupt" else plain))
            return await futures[0]
        task = loop.create_task(main())
        try:
            loop.run_until_complete(task)
        except BaseException as error:
            assert error is stopping, repr(error)
        else:
            raise AssertionError("the effect's exception did not propagate")
        assert attempts == ([1, 2] if case == "async_retry_interrupt" else [1]), attempts
        if case in ("async_plain_interrupt", "async_exit"):
            assert not futures  # raised by execute_async itself: the effect ran at once
        else:  # the awaitable fails with it too, once the loop runs again
            try:  # and main(), which awaits it, raises it again
                loop.run_until_complete(asyncio.wait(futures, timeout=20))
            except BaseException as error:
                assert error is stopping, repr(error)
            assert futures[0].done() and futures[0].exception() is stopping
        assert task.done() and task.exception() is stopping
        loop.close()
        if case == "async_step_interrupt":
            rows = sqlite3.connect("journal.db").execute(
                "SELECT seq, outcome FROM steps WHERE flow_id = 'main#interrupted#' ORDER BY seq").fetchall()
            assert rows == [(0, "ok"), (1, "running")], rows  # a resume runs the cut step again
        latency = 0.0
    elif case in ("eager_interrupt", "eager_exit", "eager_step_exit"):
        # Raised in the first step of an async effect whose task a task
        # factory runs at once (3.12's eager one, or the same by hand): it
        # propagates as without a factory.
        stopping = KeyboardInterrupt() if case == "eager_interrupt" else SystemExit(3)
        async def first_step(attempt):
            raise stopping
        def eager(loop, coro, **kwargs):
            task = asyncio.Task(coro, loop=loop, **kwargs)
            step, current = loop._ready.pop(), asyncio.current_task(loop)
            if current is not None:
                asyncio.tasks._leave_task(loop, current)
            try:
                step._run()
            finally:
                if current is not None:
                    asyncio.tasks._enter_task(loop, current)
            return task
        if case == "eager_step_exit":
            core.enter_flow("main", "eager")  # the attempt reaches the loop from a worker
        loop = asyncio.new_event_loop()
        async def main():
            loop.set_task_factory(getattr(asyncio, "eager_task_factory", eager))
            return await core.execute_async(REQUEST, first_step)
        try:
            loop.run_until_complete(main())
        except BaseException as error:
            assert error is stopping, repr(error)
        else:
            raise AssertionError("the effect's exception did not propagate")
        loop.close()
        latency = 0.0
    elif case == "effect_exit":
        core.execute(REQUEST, lambda attempt: sys.exit(5))
        raise AssertionError("SystemExit did not end the program")
    # The handle is usable afterwards: its locks and slot were given back.
    assert core.execute(REQUEST, ok)["result"] == "ok"
    print(f"{latency:.3f}")
''')

CASES = ["backoff", "retry_after", "throttle", "handle_lock", "flow_lock", "flow_step", "handler_returns",
         "effect_interrupt", "async_effect_interrupt", "async_plain_interrupt", "async_exit",
         "async_step_interrupt", "async_retry_interrupt", "eager_interrupt", "eager_exit", "eager_step_exit"]


def run(tmp_path, case):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARN_EVENTS", None)
    try:
        return subprocess.run([sys.executable, "-c", SCRIPT, case], cwd=tmp_path, env=env, capture_output=True,
                              text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{case}: the signal did not stop the call")


@pytest.mark.parametrize("case", CASES)
def test_signal_or_exit_exception_ends_a_synchronous_call(tmp_path, case):
    done = run(tmp_path, case)
    assert done.returncode == 0, done.stderr
    # The signal is handled within a poll interval; a loaded machine may
    # add to it, far from the hour the wait would last.
    assert float(done.stdout) < 10, done.stdout


def test_system_exit_raised_by_an_effect_ends_the_program(tmp_path):
    done = run(tmp_path, "effect_exit")
    assert done.returncode == 5, done.stderr
