"""An awaited call's effect behaves as a task of its own on every event loop:
no exception state of the caller, a task factory's steps left to the loop,
errors of its steps passed to the loop's exception handler, the whole
per-attempt timeout counted from its first step, and a closed loop that
claims its thread no more."""
import asyncio
import os
import subprocess
import sys
import time

import pytest

from varn_core import VarnCore, VarnCoreError

REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True}
OK = {"status": "ok", "payload": 1}


def uvloop_loop():
    if os.environ.get("CI") != "true":
        pytest.importorskip("uvloop")
    import uvloop
    return uvloop.new_event_loop()


# The loops an awaited call runs on: the standard loop (which runs an effect
# task's first step at once) and uvloop (whose ready queue is its own).
LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop_loop}


@pytest.fixture(params=list(LOOPS))
def new_loop(request):
    return LOOPS[request.param]


@pytest.fixture(autouse=True)
def _in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VARN_EVENTS", raising=False)


def run_on(loop, coro, seconds=30):
    try:
        return loop.run_until_complete(asyncio.wait_for(coro, seconds))
    finally:
        loop.close()


def test_an_except_block_around_the_call_is_not_the_effects(new_loop):
    core = VarnCore()
    seen = []

    def effect(attempt):
        called = sys.exc_info()[0]

        async def body():
            try:
                raise KeyError("inside the effect")
            except KeyError as error:
                seen.append((called, sys.exc_info()[0], error.__context__))
            return OK
        return body()

    async def main():
        try:
            raise ValueError("the caller's")
        except ValueError:
            future = core.execute_async(REQUEST, effect)
            seen.append(sys.exc_info()[0])  # the caller's state is back
        return await future

    assert run_on(new_loop(), main())["result"] == "ok"
    assert sorted(seen, key=repr) == sorted([ValueError, (None, KeyError, None)], key=repr)


def test_a_loop_run_inside_an_except_block_gives_its_exception_to_no_coroutine(new_loop):
    # The loop runs inside an `except` block, and a coroutine awaits a call
    # from there: resumed after the block ended, it handles no exception, and
    # a new exception has no context, as with plain asyncio.
    core = VarnCore()
    seen = []

    async def effect(attempt):
        await asyncio.sleep(0.01)
        return OK

    async def main():
        await core.execute_async(REQUEST, effect)
        seen.append(sys.exc_info()[1])
        try:
            raise ValueError("raised after the block")
        except ValueError as error:
            seen.append(error.__context__)

    loop = new_loop()
    try:
        raise KeyError("the block's own")
    except KeyError:
        task = loop.create_task(main())
        loop.run_until_complete(asyncio.sleep(0))  # main() calls execute_async inside the block
    run_on(loop, task)
    assert seen == [None, None]


def eager_factory():
    """3.12's eager task factory, or the same for this Python: the task's
    first step runs as the task is created."""
    if hasattr(asyncio, "eager_task_factory"):
        return asyncio.eager_task_factory

    def factory(loop, coro, **kwargs):
        task = asyncio.Task(coro, loop=loop, **kwargs)
        step = loop._ready.pop()
        current = asyncio.current_task(loop)
        if current is not None:
            asyncio.tasks._leave_task(loop, current)
        try:
            step._run()
        finally:
            if current is not None:
                asyncio.tasks._enter_task(loop, current)
        return task
    return factory


def plain_factory(loop, coro, **kwargs):
    return asyncio.Task(coro, loop=loop, **kwargs)


@pytest.mark.parametrize("factory", [eager_factory, lambda: plain_factory], ids=["eager", "plain"])
def test_a_task_factory_keeps_the_loops_order(factory):
    # A callback queued before the call runs before the effect's step that
    # follows its `await asyncio.sleep(0)`, as for any task the factory makes.
    core = VarnCore()
    order = []

    async def effect(attempt):
        order.append("effect's first step")
        await asyncio.sleep(0)
        order.append("effect's second step")
        return OK

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_task_factory(factory())
        loop.call_soon(order.append, "queued before")
        return await core.execute_async(REQUEST, effect)

    assert run_on(asyncio.new_event_loop(), main())["result"] == "ok"
    assert order.index("queued before") < order.index("effect's second step")


class FailingStepTask(asyncio.tasks._PyTask):
    def _Task__step(self, exc=None):
        raise ZeroDivisionError("in the effect task's step")


class FailingStepLoop(asyncio.SelectorEventLoop):
    """Makes the effect's task one whose step raises, as a broken task type
    would; every other task is an ordinary one."""
    effect_code = None

    def create_task(self, coro, *, name=None, context=None):
        if getattr(coro, "cr_code", None) is self.effect_code:
            return FailingStepTask(coro, loop=self, name=name, context=context)
        return super().create_task(coro, name=name, context=context)


def test_an_error_out_of_the_effects_step_goes_to_the_loops_exception_handler():
    core = VarnCore()
    reported = []

    async def effect(attempt):
        return OK

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda loop, context: reported.append(context))
        future = core.execute_async(REQUEST, effect)
        await asyncio.sleep(0)  # the loop's own turn, for a step it runs itself
        future.cancel()
        return [(type(context["exception"]), "handle" in context) for context in reported]

    loop = FailingStepLoop()
    FailingStepLoop.effect_code = effect.__code__
    assert run_on(loop, main()) == [(ZeroDivisionError, True)]
    assert reported[0]["message"].startswith("Exception in callback")
    # The effect's task had its step: asyncio's own task would report it the same way.


def test_the_per_attempt_timeout_counts_from_the_effects_first_step(new_loop):
    # Where the loop runs the first step in its next turn (uvloop), a turn
    # that comes late does not eat the attempt's time: here the caller holds
    # the loop longer than the whole timeout before the step starts.
    core = VarnCore()
    core.configure({"target": {"api": {"timeout": "400ms", "retry": {"attempts": 1}}}})

    async def effect(attempt):
        return OK

    async def main():
        future = core.execute_async(REQUEST, effect)
        time.sleep(0.8)
        return await future

    out = run_on(new_loop(), main())
    assert out["result"] == "ok", out


def test_a_timeout_still_cuts_an_effect_that_waits_after_a_late_first_step(new_loop):
    core = VarnCore()
    core.configure({"target": {"api": {"timeout": "50ms", "retry": {"attempts": 1}}}})

    async def effect(attempt):
        await asyncio.sleep(3600)

    async def main():
        future = core.execute_async(REQUEST, effect)
        time.sleep(0.1)
        return await future

    start = time.monotonic()
    out = run_on(new_loop(), main())
    assert out["error"]["class"] == "timeout" and time.monotonic() - start < 20


class CancelledError(Exception):
    """The program's own exception of that name: not a cancellation."""


async def cancelled_effect(attempt):
    asyncio.current_task().cancel()
    await asyncio.sleep(0)


async def cancelled_with_a_reason(attempt):
    asyncio.current_task().cancel("the reason")
    await asyncio.sleep(0)


async def raises_its_own_cancelled_error(attempt):
    raise CancelledError()


@pytest.mark.parametrize("effect, text", [
    (cancelled_effect, "CancelledError: the effect's task was cancelled"),
    (cancelled_with_a_reason, "CancelledError: the reason"),
    (raises_its_own_cancelled_error, "CancelledError:"),  # the message's trailing space is trimmed
], ids=["cancelled", "with a reason", "not a cancellation"])
def test_a_cancelled_effect_task_says_so(new_loop, effect, text):
    core = VarnCore()

    async def main():
        return await core.execute_async(REQUEST, effect)

    message = run_on(new_loop(), main())["error"]["message"]
    assert message.endswith("awaiting async effect result failed: " + text), message


def test_a_closed_loop_claims_its_thread_no_more(new_loop, tmp_path):
    # An awaited flow step pending on a loop that is closed: a synchronous
    # step on the same thread right after is not refused (no loop runs there
    # any more); it waits for the awaited step to give the flow back.
    core = VarnCore(journal_path=str(tmp_path / "journal.db"))
    core.enter_flow("main", "h")
    loop = new_loop()

    async def parked():
        await asyncio.sleep(3600)

    def stop_then_park(attempt):
        loop.stop()
        return parked()

    async def start():
        return core.execute_async(REQUEST, stop_then_park)

    task = loop.create_task(start())
    loop.run_forever()
    future = task.result()
    loop.close()
    try:
        out = core.execute(REQUEST, lambda attempt: {"status": "ok", "payload": 2})
    except VarnCoreError as error:
        pytest.fail(f"refused after the loop closed: {error.code} {error.message}")
    assert out["result"] == "ok" and out["payload"] == 2 and not future.done()
    core.exit_flow("completed")


# Without asyncio's private task functions the awaited path still works: the
# effect task's first step then runs in the loop's next turn.
NO_PRIVATE_NAMES = """
import asyncio, asyncio.tasks, sys
del asyncio.tasks._enter_task, asyncio.tasks._leave_task, asyncio.Handle
import pytest
sys.exit(pytest.main(sys.argv[1:]))
"""


def test_the_awaited_tests_pass_without_asyncios_private_names():
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", NO_PRIVATE_NAMES, "-q", "-p", "no:cacheprovider",
                           os.path.join(here, "test_async.py"), os.path.join(here, "test_async_lifetimes.py"),
                           os.path.join(here, "test_async_tasks.py"), "-k",
                           "not eager and not private_names and not later_pythons"],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]
    assert " passed" in done.stdout and " failed" not in done.stdout


def later_python(version):
    """pyenv's interpreter of `version`; skipped where it is absent."""
    try:
        found = subprocess.run(["pyenv", "prefix", version], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        pytest.skip("no pyenv")
    python = os.path.join(found.stdout.strip(), "bin", "python")
    if found.returncode != 0 or not os.access(python, os.X_OK):
        pytest.skip(f"no Python {version} under pyenv")
    return python


# The module is built once for every later Python (the stable ABI), and the
# awaited path leans on asyncio's insides, which change between versions:
# its tests run on each later Python present, with this run's pytest (pure
# Python). uvloop is built for this Python only, so its cases skip there.
@pytest.mark.parametrize("version", ["3.12.1", "3.13.0"])
def test_the_awaited_tests_pass_on_later_pythons(version):
    python = later_python(version)
    here = os.path.dirname(os.path.abspath(__file__))
    module_dir = os.path.dirname(sys.modules["varn_core"].__file__)
    pytest_dir = os.path.dirname(os.path.dirname(pytest.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, pytest_dir]), CI="")
    files = ["test_async.py", "test_async_lifetimes.py", "test_async_tasks.py", "test_async_flow_steps.py",
             "test_interrupts.py"]
    done = subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-W", "ignore::DeprecationWarning",
                           *[os.path.join(here, name) for name in files], "-k", "not later_pythons and not postgres"],
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]
    assert " passed" in done.stdout and " failed" not in done.stdout
