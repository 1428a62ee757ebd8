"""An awaited flow step whose awaitable is cancelled (a wait_for that
expires, an asyncio.timeout, a cancelled task) ends before the flow's next
step begins: its effect task is cancelled and awaited first, so a flow's
effects never overlap. The step is not recorded as failed: it gives its
number back, and the retried call under its key takes it over, so the
unchanged program, run again, replays to the end it reached."""
import asyncio
import os
import sys
import time
import uuid

import pytest

from varn_core import VarnCore, VarnCoreError

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from journal_faults import postgres_url  # noqa: E402

CHARGE = {"v": 1, "target": "pay", "op": "POST /charge", "idempotent": True, "args_hash": "order-1"}


def uvloop_loop():
    if os.environ.get("CI") != "true":
        pytest.importorskip("uvloop")
    import uvloop
    return uvloop.new_event_loop()


LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop_loop}


@pytest.fixture(autouse=True)
def _in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VARN_EVENTS", raising=False)


def open_core(backend, tmp_path):
    if backend == "sqlite":
        return VarnCore(journal_path=str(tmp_path / "journal.db"))
    core = VarnCore()
    core.configure({"journal": postgres_url()})
    return core


# Each cuts the step once its effect has signalled that it began (its
# `running` record is written and the effect is under way), however late the
# loop gets to run it; the first run of the effect lasts until it is cut. A
# replayed step runs no effect and ends uncut.
async def until_began(step, began):
    signal = asyncio.ensure_future(began.wait())
    try:
        await asyncio.wait([step, signal], return_when=asyncio.FIRST_COMPLETED)
    finally:
        signal.cancel()


async def bounded_by_wait_for(call, began):
    step = asyncio.ensure_future(call())
    await until_began(step, began)
    return await asyncio.wait_for(step, 0.05)


async def bounded_by_timeout(call, began):
    async with asyncio.timeout(None) as bound:
        loop = asyncio.get_running_loop()
        signal = asyncio.ensure_future(began.wait())
        signal.add_done_callback(lambda done: done.cancelled() or bound.reschedule(loop.time() + 0.05))
        try:
            return await call()
        finally:
            signal.cancel()


async def cancelled_as_a_task(call, began):
    task = asyncio.ensure_future(call())
    await until_began(task, began)
    task.cancel()
    return await task


async def recorded_key(core, step_key):
    """The idempotency key a cut step holds, as an adapter asks for it. On
    the loop's thread the question is refused while the cut step's effect
    task winds down there (waiting would hold up the loop it needs)."""
    for _ in range(3000):
        try:
            return core.recorded_idempotency_key(step_key)
        except VarnCoreError as error:
            assert error.code == "VARN-E040", error
            await asyncio.sleep(0.01)
    raise AssertionError("the cut step never ended")


CANCELLED_BY = {"wait_for": bounded_by_wait_for, "timeout": bounded_by_timeout, "task": cancelled_as_a_task}


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
@pytest.mark.parametrize("loop", list(LOOPS))
@pytest.mark.parametrize("cancelled_by", list(CANCELLED_BY))
def test_a_cancelled_step_is_taken_over_by_its_retry_and_replays(backend, loop, cancelled_by, tmp_path):
    entrypoint = f"shop-{uuid.uuid4().hex[:12]}"
    spans = []  # (start, end) of every run of the effect's body
    began = None  # set by the first run of the effect as it begins

    def charge(attempt):
        async def body():
            start = time.monotonic()
            first = not began.is_set()
            began.set()
            try:
                # The first run lasts until it is cut; the retry answers soon.
                await asyncio.sleep(3600 if first else 0.05)
            finally:
                spans.append((start, time.monotonic()))
            return {"status": "ok", "payload": "charged"}
        return body()

    async def program(core):
        """Charges with a bound; on a timeout, asks what key the cut step
        holds (as an adapter does) and charges again with it."""
        nonlocal began
        began = asyncio.Event()
        core.enter_flow(entrypoint, "h")
        try:
            first = await CANCELLED_BY[cancelled_by](lambda: core.execute_async(CHARGE, charge, "key-1"), began)
            seen = [("first", first["result"], first["replayed"])]
        except (asyncio.TimeoutError, asyncio.CancelledError):
            key = await recorded_key(core, "pay#order-1")
            retried = await core.execute_async(CHARGE, charge, key)
            seen = [("cut", key), ("retried", retried["result"], retried["replayed"], retried.get("payload"))]
        core.exit_flow("completed")
        return seen

    run = lambda: LOOPS[loop]().run_until_complete(asyncio.wait_for(program(open_core(backend, tmp_path)), 30))  # noqa: E731
    assert run() == [("cut", "key-1"), ("retried", "ok", False, "charged")]
    # The retry's effect began only once the cancelled one had ended.
    assert len(spans) == 2 and spans[1][0] >= spans[0][1], spans
    rows = [(row["step_key"], row["status"]) for row in open_core(backend, tmp_path).steps_for_flow(f"{entrypoint}#h#")]
    assert rows == [("flow:attempt", "ok"), ("pay#order-1", "ok")]

    # The unchanged program, run again: its completed flow replays.
    assert run() == [("first", "ok", True)]
    assert len(spans) == 2


def test_a_cut_step_keeps_its_number_from_a_step_under_another_key(tmp_path):
    # The program goes on to another call instead: that call begins once the
    # cut step's effect has ended, and takes the next number; the cut step
    # stays `running` where it was, to run again when the flow is resumed.
    core = VarnCore(journal_path=str(tmp_path / "journal.db"))
    core.enter_flow("main", "h")
    events = []

    async def hangs(attempt):
        events.append("hangs began")
        try:
            await asyncio.sleep(3600)
        finally:
            events.append("hangs ended")

    async def answers(attempt):
        events.append("answers began")
        return {"status": "ok", "payload": "next"}

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(core.execute_async(CHARGE, hangs, "key-1"), 0.1)
        return await core.execute_async(dict(CHARGE, args_hash="order-2"), answers)

    assert asyncio.run(asyncio.wait_for(main(), 30))["result"] == "ok"
    assert events == ["hangs began", "hangs ended", "answers began"]
    assert core.journal_time("now", 5) == 5
    assert [(row["step_key"], row["status"]) for row in core.steps_for_flow("main#h#")] == [
        ("flow:attempt", "ok"), ("pay#order-1", "running"), ("pay#order-2", "ok"), ("now", "ok")]
