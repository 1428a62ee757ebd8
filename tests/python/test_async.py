"""execute_async: the awaitable, the asynchronous effect bridge's failure
texts, nested awaited calls, time-outs, cancellation and concurrency."""
import asyncio
import gc
import os
import threading
import time
import weakref

import pytest

from varn_core import VarnCore, VarnCoreError

REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True}
PREFIX = "GET /x failed (other); error class is not retryable per policy. "


@pytest.fixture(autouse=True)
def _in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VARN_EVENTS", raising=False)


async def ok_effect(attempt):
    return {"status": "ok", "payload": {"z": attempt, "a": None}}


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def released(refs, seconds=30):
    """Whether every weak reference dies within a generous deadline (the last
    references may go on another thread, after the call's end)."""
    deadline = time.monotonic() + seconds
    while True:
        gc.collect()
        if all(r() is None for r in refs):
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)


def test_awaited_call_gives_the_outcome_dict():
    core = VarnCore()
    async def main():
        return await core.execute_async(REQUEST, ok_effect)

    out = run(main())
    assert out["result"] == "ok" and list(out["payload"]) == ["a", "z"] and out["trace_id"] == "t-000001"
    assert "replayed" not in out


def test_failure_texts_of_the_asynchronous_bridge():
    core = VarnCore()

    def raising(attempt):
        raise ValueError("at call")

    async def raising_coro(attempt):
        raise KeyError("k")

    async def bad_result(attempt):
        return {"payload": 1}

    async def main():
        return [(await core.execute_async(REQUEST, effect))["error"]["message"]
                for effect in (raising, raising_coro, lambda a: {"status": "ok", "payload": 1}, bad_result)]

    assert run(main()) == [
        PREFIX + "async effect callback raised: ValueError: at call",
        PREFIX + "awaiting async effect result failed: KeyError: 'k'",
        PREFIX + "awaiting async effect result failed: TypeError: object dict can't be used in 'await' expression",
        PREFIX + "effect result is not a valid attempt result: missing field `status`",
    ]


def test_bad_envelope_raises_at_the_call_and_no_loop_is_the_interpreters_error():
    core = VarnCore()
    with pytest.raises(VarnCoreError) as caught:
        core.execute_async({"v": 1, "target": "t", "op": "o", "idempotent": None}, ok_effect)
    assert caught.value.code == "VARN-E003"
    with pytest.raises(RuntimeError, match="no running event loop"):
        core.execute_async(REQUEST, ok_effect)


def test_nested_awaited_call_and_the_guard_mark():
    core = VarnCore()
    marks = []

    def in_effect():
        import _varn_async_guard  # built by the first execute_async
        return _varn_async_guard._varn_in_effect()

    async def inner(attempt):
        marks.append(in_effect())
        return {"status": "error", "class": "timeout", "message": "slow"}

    async def outer(attempt):
        marks.append(in_effect())
        nested = await core.execute_async(REQUEST, inner)
        return {"status": "ok", "payload": nested}

    async def main():
        out = await core.execute_async(REQUEST, outer)
        marks.append(in_effect())
        return out

    out = run(main())
    nested = out["payload"]
    assert nested["trace_id"] == "t-nested" and nested["attempts"] == 1
    assert nested["error"] == {"code": "VARN-E015", "class": "timeout", "message": "slow"}
    assert marks == [True, True, False]
    assert out["trace_id"] == "t-000001"


def test_a_plain_function_effect_runs_on_the_loops_thread():
    core = VarnCore()
    threads = []

    def effect(attempt):  # asyncio's own calls need the running loop of this thread
        threads.append(threading.get_ident())
        return asyncio.ensure_future(ok_effect(attempt))

    async def main():
        threads.append(threading.get_ident())
        return await core.execute_async(REQUEST, effect)

    out = run(main())
    assert out["result"] == "ok" and out["payload"] == {"z": 1, "a": None}
    assert threads[0] == threads[1]


def test_an_effect_runs_in_its_own_task_from_its_first_step():
    # The effect task's first step runs at once, in that task: what binds to
    # the current task (a timeout, a task group) binds to the effect's own,
    # and the caller's task is the current one again afterwards.
    core = VarnCore()
    seen = {}

    async def effect(attempt):
        seen["effect"] = asyncio.current_task()
        async with asyncio.timeout(5):
            if attempt == 1:
                await asyncio.sleep(0)  # goes on in the same task after a wait
            seen["after"] = asyncio.current_task()
        return {"status": "ok", "payload": attempt}

    async def main():
        caller = asyncio.current_task()
        future = core.execute_async(REQUEST, effect)
        assert asyncio.current_task() is caller
        out = await future
        return caller, out

    caller, out = run(main())
    assert out["result"] == "ok"
    assert seen["effect"] is not caller and seen["after"] is seen["effect"]


def test_gathered_calls_run_concurrently():
    core = VarnCore()

    async def main():
        first, second = asyncio.Event(), asyncio.Event()

        async def waits_for(mine, other):
            mine.set()
            await asyncio.wait_for(other.wait(), 5)
            return {"status": "ok", "payload": 1}

        return await asyncio.gather(core.execute_async(REQUEST, lambda a: waits_for(first, second)),
                                    core.execute_async(REQUEST, lambda a: waits_for(second, first)))

    assert [out["result"] for out in run(main())] == ["ok", "ok"]


def test_timeouts_cut_awaited_attempts_only():
    core = VarnCore()
    core.configure({"target": {"api": {"timeout": "50ms", "retry": {"attempts": 1}}}})

    async def slow(attempt):
        await asyncio.sleep(3600)
        return {"status": "ok", "payload": 1}

    def slow_sync(attempt):
        time.sleep(0.1)
        return {"status": "ok", "payload": 2}

    async def main():
        return await core.execute_async(REQUEST, slow)

    start = time.monotonic()
    out = run(main())
    assert time.monotonic() - start < 20  # the attempt was cut, far from its hour's end
    assert out["error"]["code"] == "VARN-E011" and out["error"]["class"] == "timeout"
    assert core.execute(REQUEST, slow_sync)["payload"] == 2


def test_a_cut_attempt_that_raises_later_is_not_reported_by_asyncio():
    core = VarnCore()
    core.configure({"target": {"api": {"timeout": "20ms", "retry": {"attempts": 1}}}})
    reported, raised = [], []

    async def main():
        too_late = asyncio.Event()  # set once the call has ended

        async def late_failure(attempt):
            await too_late.wait()
            raised.append(attempt)
            raise ValueError("too late")

        asyncio.get_running_loop().set_exception_handler(lambda loop, context: reported.append(context))
        out = await core.execute_async(REQUEST, late_failure)
        too_late.set()
        while not raised:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.2)  # the effect's task has ended; its result is dropped
        gc.collect()
        return out

    assert run(main())["error"]["class"] == "timeout"
    assert raised == [1] and reported == []


def test_cancelled_awaitable_drops_the_result_and_releases_the_effect():
    core = VarnCore()
    finished = []

    class Effect:
        def __init__(self, started, go_on):
            self.started, self.go_on = started, go_on

        async def run(self):
            self.started.set()
            await self.go_on.wait()
            finished.append(True)
            return {"status": "ok", "payload": 1}

        def __call__(self, attempt):
            return self.run()

    async def main():
        started, go_on = asyncio.Event(), asyncio.Event()
        effect = Effect(started, go_on)
        ref = weakref.ref(effect)
        future = core.execute_async(REQUEST, effect)
        del effect
        await started.wait()
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        go_on.set()
        while not finished:  # the effect task runs on to its end
            await asyncio.sleep(0.01)
        return ref

    ref = run(main())
    assert finished == [True]
    assert released([ref])


def test_effects_are_released_after_return_and_after_a_time_out():
    core = VarnCore()
    core.configure({"target": {"api": {"timeout": "20ms", "retry": {"attempts": 1}}}})

    class Effect:
        def __init__(self, wait):
            self.wait = wait

        async def run(self):
            await asyncio.sleep(self.wait)
            return {"status": "ok", "payload": 1}

        def __call__(self, attempt):
            return self.run()

    async def main():
        refs = []
        for wait in (0, 0.2):
            effect = Effect(wait)
            refs.append(weakref.ref(effect))
            await core.execute_async(REQUEST, effect)
            del effect
        await asyncio.sleep(0.3)
        return refs

    refs = run(main())
    assert released(refs)
    assert [r() for r in refs] == [None, None]


def test_threads_mixing_sync_and_async_calls_on_one_handle():
    import faulthandler
    faulthandler.dump_traceback_later(120, exit=True)  # a hang shows every thread's stack
    core = VarnCore()
    errors = []

    def sync_worker():
        try:
            for i in range(100):
                assert core.execute(REQUEST, lambda a: {"status": "ok", "payload": i})["payload"] == i
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    def async_worker():
        async def main():
            outs = await asyncio.gather(*[core.execute_async(REQUEST, ok_effect) for _ in range(100)])
            assert all(out["result"] == "ok" for out in outs)
        try:
            asyncio.run(asyncio.wait_for(main(), 60))
        except Exception as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=sync_worker if i % 2 else async_worker) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    faulthandler.cancel_dump_traceback_later()
    assert errors == []
    assert core.execute(REQUEST, lambda a: ("ok", 1))["trace_id"] == "t-000801"


def test_execute_async_inside_a_synchronous_effect_is_nested():
    core = VarnCore()

    async def inner(attempt):
        return {"status": "ok", "payload": "inner"}

    async def main():
        seen = {}

        def outer(attempt):
            # A blocking call inside a coroutine: the loop cannot run until it
            # returns, so the nested awaitable is only created here.
            seen["future"] = core.execute_async(REQUEST, inner)
            return {"status": "ok", "payload": 1}

        assert core.execute(REQUEST, outer)["result"] == "ok"
        return await seen["future"]

    nested = run(main())
    assert nested["trace_id"] == "t-nested" and nested["payload"] == "inner"


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_a_closed_loop_refuses_the_next_attempt(monkeypatch, tmp_path):
    import json
    monkeypatch.setenv("VARN_EVENTS", "1")
    core = VarnCore()
    core.configure({"target": {"api": {"retry": {"attempts": 2, "schedule": "fixed(200ms)"}}}})
    loop = asyncio.new_event_loop()
    ran = []

    async def effect(attempt):
        ran.append(attempt)
        return {"status": "error", "class": "conn", "message": "refused"}

    async def start():
        return core.execute_async(REQUEST, effect)

    future = loop.run_until_complete(start())
    loop.run_until_complete(asyncio.sleep(0.05))  # the first attempt runs and fails (conn: retried)
    loop.close()  # the second attempt cannot be scheduled: an attempt of class other ends the call
    for _ in range(100):
        core.flush_events()
        lines = [json.loads(line) for feed in (tmp_path / ".varn" / "events").glob("*.ndjson")
                 for line in feed.read_text().splitlines()]
        ends = [line for line in lines if line["event"] == "call_end"]
        if ends:
            break
        time.sleep(0.02)
    errors = [(line["attempt"], line["class"]) for line in lines if line["event"] == "attempt_error"]
    assert ran == [1]
    assert errors == [(1, "conn"), (2, "other")]
    assert ends[0]["code"] == "VARN-E015"
    assert not future.done()  # nobody can resolve it on a closed loop


def test_many_awaited_calls_on_new_loops_leave_memory_flat():
    core = VarnCore()
    core.configure({"target": {"api": {"retry": {"attempts": 2}}}})
    payload = {"status": "ok", "payload": {"items": list(range(10)), "name": "x" * 100}}

    async def effect(attempt):
        return payload

    async def batches(count):
        for _ in range(count):
            await asyncio.gather(*[core.execute_async(REQUEST, effect) for _ in range(1000)])

    def rss_kib():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4

    asyncio.run(batches(20))
    before, files = rss_kib(), len(os.listdir("/proc/self/fd"))
    for _ in range(3):  # each run makes a loop (and its inbox) and closes it
        asyncio.run(batches(20))
    gc.collect()
    assert rss_kib() - before < 4096
    assert len(os.listdir("/proc/self/fd")) == files  # every loop's inbox went with it
