"""Awaited calls and the lifetimes around them: the handle, the effect tasks,
the event loop and the threads that drop references."""
import asyncio
import gc
import json
import logging
import subprocess
import sys
import textwrap
import time
import weakref

import pytest

from varn_core import VarnCore

REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True}


@pytest.fixture(autouse=True)
def _in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VARN_EVENTS", raising=False)


def wait_until(check, seconds=20):
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            return False
        gc.collect()
        time.sleep(0.01)
    return True


def test_a_handle_dropped_while_an_awaited_flow_step_is_in_flight(tmp_path):
    # The step's end releases the flow's lock on the loop after the call's
    # task and the handle are gone: what it releases must still exist.
    holder = {"core": VarnCore(journal_path=str(tmp_path / "journal.db"))}
    holder["core"].enter_flow("main", "h")

    async def main():
        started, release = asyncio.Event(), asyncio.Event()

        async def effect(attempt):
            started.set()
            await release.wait()
            return {"status": "ok", "payload": attempt}

        future = holder["core"].execute_async(REQUEST, effect)
        await started.wait()
        del holder["core"]
        gc.collect()
        release.set()
        for _ in range(5):
            await asyncio.sleep(0)  # the effect ends and hands its result over
        time.sleep(0.3)  # meanwhile the step ends on a worker; its end waits for the loop
        return await future

    out = asyncio.run(asyncio.wait_for(main(), 30))
    assert out["result"] == "ok" and out["replayed"] is False


def test_effect_tasks_cut_off_by_the_deadline_are_kept_until_they_end(caplog):
    # Each effect awaits a future that only its own frame references: asyncio
    # alone would let the task be collected while pending.
    core = VarnCore()
    core.configure({"target": {"api": {"timeout": "20ms", "retry": {"attempts": 1}}}})
    finished, waiting = [], []

    async def effect(attempt):
        never = asyncio.get_running_loop().create_future()
        waiting.append(weakref.ref(never))
        await never
        finished.append(True)
        return {"status": "ok", "payload": 1}

    async def main():
        outs = await asyncio.gather(*[core.execute_async(REQUEST, effect) for _ in range(20)])
        assert all(out["error"]["class"] == "timeout" for out in outs)
        for _ in range(5):
            gc.collect()
            await asyncio.sleep(0.1)
        for ref in waiting:  # the calls are over: each effect may end now
            if ref() is not None:
                ref().set_result(None)
        for _ in range(1000):
            if len(finished) == 20:
                break
            await asyncio.sleep(0.01)

    with caplog.at_level(logging.ERROR, logger="asyncio"):
        asyncio.run(asyncio.wait_for(main(), 30))
    assert not [r for r in caplog.records if "Task was destroyed but it is pending" in r.getMessage()]
    assert finished == [True] * 20  # each cut-off attempt ran to its end


@pytest.mark.parametrize("journal", [False, True], ids=["on the loop", "on the workers"])
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_calls_waiting_on_a_closed_loop_end_as_dropped_work(tmp_path, monkeypatch, journal):
    monkeypatch.setenv("VARN_EVENTS", "1")
    # A persistent cache in the policy with a journal to keep it in: the calls
    # run on the workers.
    core = VarnCore(journal_path=str(tmp_path / "journal.db") if journal else None)
    core.configure({"target": {"api": {"retry": {"attempts": 1}, "cache": {"ttl": "1h", "scope": "persistent"}}}})
    loop = asyncio.new_event_loop()
    gate = asyncio.Event()  # never set; kept alive with the loop
    refs, started = [], []

    async def wait_for_gate():
        started.append(True)
        await gate.wait()
        return {"status": "ok", "payload": 1}

    class Effect:  # only the call references it once its coroutine runs
        def __call__(self, attempt):
            return wait_for_gate()

    async def start():
        futures = []
        for _ in range(3):
            effect = Effect()
            refs.append(weakref.ref(effect))
            futures.append(core.execute_async(REQUEST, effect))
        while len(started) < 3:  # the effects start and wait
            await asyncio.sleep(0.01)
        return futures

    futures = loop.run_until_complete(start())
    loop.close()
    assert wait_until(lambda: all(r() is None for r in refs))  # the calls ended and let their effects go

    def lines():
        core.flush_events()
        return [json.loads(line) for feed in (tmp_path / ".varn" / "events").glob("*.ndjson")
                for line in feed.read_text().splitlines()]

    assert wait_until(lambda: len([x for x in lines() if x["event"] == "call_end"]) == 3)
    events = lines()
    assert [x["class"] for x in events if x["event"] == "attempt_error"] == ["other"] * 3
    assert {x["code"] for x in events if x["event"] == "call_end"} == {"VARN-E015"}
    assert loop is not None and gate is not None and not any(f.done() for f in futures)


def run_python(source, timeout=120):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_references_dropped_by_run_time_threads_need_no_main_thread(tmp_path):
    # The loop runs on another thread while the main thread waits in join,
    # as servers do: the calls' effects must still be released meanwhile.
    out = run_python(f"""
        import asyncio, gc, threading, time, weakref
        from varn_core import VarnCore

        core = VarnCore(journal_path={str(tmp_path / "journal.db")!r})
        # A persistent cache: the calls run on the workers, and end there.
        core.configure({{"target": {{"api": {{"cache": {{"ttl": "1h", "scope": "persistent"}}}}}}}})
        REQUEST = {{"v": 1, "target": "api", "op": "GET /x", "idempotent": True}}
        alive = []

        class Effect:
            async def run(self):
                return {{"status": "ok", "payload": 1}}
            def __call__(self, attempt):
                return self.run()

        def serve():
            refs = []
            async def main():
                for _ in range(200):
                    effect = Effect()
                    refs.append(weakref.ref(effect))
                    await core.execute_async(REQUEST, effect)
                    del effect
            asyncio.run(main())
            deadline = time.monotonic() + 20
            while any(r() is not None for r in refs) and time.monotonic() < deadline:
                gc.collect()
                time.sleep(0.01)
            alive.append(sum(r() is not None for r in refs))

        thread = threading.Thread(target=serve)
        thread.start()
        thread.join()
        print(alive[0])
    """)
    assert out.split() == ["0"]
