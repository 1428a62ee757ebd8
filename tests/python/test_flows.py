"""Durable flows from Python: enter_flow, exit_flow, the value steps,
recorded_idempotency_key, and execute / execute_async as flow steps."""
import asyncio
import os
import re
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from varn_core import VarnCore, VarnCoreError

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from quiet_fork import fork_once_quiet  # noqa: E402

NO_JOURNAL = (
    "Tier 2 durable flows require a native core with a journal; this core is in-memory. "
    "Pass a journal_path (the front end attaches one under .varn/)."
)
REQUEST = {"v": 1, "target": "api", "op": "POST /x", "idempotent": True, "args_hash": "h"}
STEP_KEY = "api#h"


@pytest.fixture(autouse=True)
def _in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VARN_EVENTS", raising=False)


@pytest.fixture
def journal(tmp_path):
    return str(tmp_path / "journal.db")


def ok(payload):
    return lambda attempt: {"status": "ok", "payload": payload}


def core_error(call):
    with pytest.raises(VarnCoreError) as caught:
        call()
    return caught.value


def flow_row(path, flow_id):
    with sqlite3.connect(path) as db:
        return db.execute(
            "SELECT status, lease_holder, lease_expires FROM flows WHERE flow_id = ?", (flow_id,)
        ).fetchone()


def steps(path, flow_id):
    with sqlite3.connect(path) as db:
        return db.execute(
            "SELECT seq, step_key, outcome FROM steps WHERE flow_id = ? AND seq > 0 ORDER BY seq", (flow_id,)
        ).fetchall()


def now_ms():
    return int(time.time() * 1000)


# ---------------------------------------------------------------------------
# enter_flow and exit_flow


def test_enter_flow_without_a_journal_changes_nothing():
    core = VarnCore()
    error = core_error(lambda: core.enter_flow("main", "h"))
    assert (error.code, error.message) == ("VARN-E040", NO_JOURNAL)
    assert core.persistent is False
    assert core.recorded_idempotency_key("k") is None
    assert "replayed" not in core.execute(REQUEST, ok(1))


@pytest.mark.parametrize("lease_ms, expected_ms", [(1500, 1500), (None, 30000)])
def test_lease_of_an_entered_flow(journal, lease_ms, expected_ms):
    core = VarnCore(journal_path=journal)
    before = now_ms()
    core.enter_flow("main", "h", lease_ms=lease_ms)
    _, _, expires = flow_row(journal, "main#h#")
    after = now_ms()  # a renewal meanwhile moves the expiry on with the clock
    assert before - 1 <= expires - expected_ms <= after + 1, (before, expires, after)


def test_entry_states_and_a_replaced_flow(journal):
    core = VarnCore(journal_path=journal)
    assert core.enter_flow("main", "h") == {"flow_id": "main#h#", "replay": False, "status": "running"}
    assert list(core.enter_flow("main", "h")) == ["flow_id", "replay", "status"]  # same holder resumes
    assert core.exit_flow("completed") is None
    assert core.enter_flow("main", "h") == {"flow_id": "main#h#", "replay": True, "status": "completed"}
    # A second entry replaces the open flow, which stays running.
    first = core.enter_flow("other", "a", explicit_key="k")
    assert first["flow_id"] == "other#a#k"
    core.enter_flow("other", "b")
    assert flow_row(journal, "other#a#k")[0] == "running"
    core.exit_flow("failed")
    assert flow_row(journal, "other#b#")[0] == "failed"
    assert flow_row(journal, "other#a#k")[0] == "running"


@pytest.mark.parametrize(
    "status, shown",
    [
        ("Completed", '"Completed"'),
        ("", '""'),
        ('a"b\\c', '"a\\"b\\\\c"'),
        ("\t\r\n", '"\\t\\r\\n"'),
        ("\x01 \xa0\u2028\u2029\u200b", '"\\u{1} \\u{a0}\\u{2028}\\u{2029}\\u{200b}"'),
        ("\ud800\ue000\U0010ffff\u0378", '"\\u{d800}\\u{e000}\\u{10ffff}\\u{378}"'),
        ("é✓日本", '"é✓日本"'),
    ],
)
def test_exit_flow_refuses_other_statuses_with_or_without_a_flow(journal, status, shown):
    message = 'exit_flow status must be "completed" or "failed", got ' + shown
    for core in (VarnCore(), VarnCore(journal_path=journal)):
        error = core_error(lambda: core.exit_flow(status))
        assert (error.code, error.message) == ("VARN-E040", message)
    core = VarnCore(journal_path=journal)
    core.enter_flow("main", "h")
    core_error(lambda: core.exit_flow(status))
    assert core.journal_time("t", 5) == 5  # the flow is still open
    assert core.exit_flow("failed") is None
    assert core.exit_flow("failed") is None  # nothing open now


def test_holder_is_pid_and_a_nonce_shared_by_the_process_and_redrawn_in_a_fork(journal):
    one, two = VarnCore(journal_path=journal), VarnCore(journal_path=journal)
    one.enter_flow("a", "h")
    two.enter_flow("b", "h")
    holder = flow_row(journal, "a#h#")[1]
    assert re.fullmatch(rf"pid-{os.getpid()}-[0-9a-f]{{16}}", holder)
    assert flow_row(journal, "b#h#")[1] == holder
    # Same process: a handle resumes the flow another handle left, not one
    # another live handle holds.
    error = core_error(lambda: VarnCore(journal_path=journal).enter_flow("a", "h"))
    assert (error.code, error.message) == (
        "VARN-E030", "flow a#h# is open in another handle of this process; not resuming (VARN-E030)")
    del one
    assert VarnCore(journal_path=journal).enter_flow("a", "h")["status"] == "running"
    read, write = os.pipe()
    pid = fork_once_quiet()
    if pid == 0:  # the child only enters a flow and leaves
        try:
            VarnCore(journal_path=journal).enter_flow("c", "h")
            os.write(write, b"ok")
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    assert os.read(read, 2) == b"ok"
    child = flow_row(journal, "c#h#")[1]
    assert child.startswith(f"pid-{pid}-") and child[-16:] != holder[-16:]


def test_failed_entry_leaves_the_open_flow(journal):
    core = VarnCore(journal_path=journal)
    core.enter_flow("dead", "h")
    core.exit_flow("failed")
    with sqlite3.connect(journal) as db:
        db.execute("UPDATE flows SET status = 'dead' WHERE flow_id = 'dead#h#'")
    core.enter_flow("main", "h")
    error = core_error(lambda: core.enter_flow("dead", "h"))
    assert (error.code, error.message) == ("VARN-E032", "flow dead#h# is dead; refusing to resume (VARN-E032)")
    assert core.journal_time("t", 7) == 7
    assert steps(journal, "main#h#") == [(1, "t", "ok")]


def test_failed_complete_still_empties_the_slot(journal):
    core = VarnCore(journal_path=journal)
    core.enter_flow("main", "h", lease_ms=60000)
    with sqlite3.connect(journal) as db:  # another holder took the flow over
        db.execute("UPDATE flows SET lease_holder = 'pid-1-0000000000000000', lease_expires = ?", (now_ms() + 60000,))
    error = core_error(lambda: core.exit_flow("completed"))
    assert error.code == "VARN-E030"
    assert error.message == "flow main#h# is leased by another holder; not completing (VARN-E030)"
    assert flow_row(journal, "main#h#")[0] == "running"
    assert core_error(lambda: core.journal_time("t", 1)).message == "journal_time called outside a flow"


def journal_core(backend, journal):
    if backend == "sqlite":
        return VarnCore(journal_path=journal)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    from journal_faults import postgres_url
    core = VarnCore()
    core.configure({"journal": postgres_url()})
    return core


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
@pytest.mark.parametrize("status", ["completed", "failed"])
def test_a_handle_never_relabels_a_flow_marked_dead_meanwhile(journal, backend, status):
    # The handle that holds the third entry is still open when a fourth entry
    # marks the flow dead: its exit_flow must leave the flow dead.
    entrypoint = f"cap-{os.getpid()}-{time.monotonic_ns()}"
    for _ in range(2):
        crashed = journal_core(backend, journal)
        crashed.enter_flow(entrypoint, "h")
        del crashed
    stale = journal_core(backend, journal)
    assert stale.enter_flow(entrypoint, "h")["status"] == "running"
    fourth = journal_core(backend, journal)
    assert core_error(lambda: fourth.enter_flow(entrypoint, "h")).code == "VARN-E032"
    assert [f["status"] for f in fourth.flows_by_entrypoint(entrypoint)] == ["dead"]
    error = core_error(lambda: stale.exit_flow(status))
    assert (error.code, error.message) == ("VARN-E032", f"flow {entrypoint}#h# is dead; not completing (VARN-E032)")
    assert [f["status"] for f in fourth.flows_by_entrypoint(entrypoint)] == ["dead"]
    assert core_error(lambda: stale.journal_time("t", 1)).message == "journal_time called outside a flow"


# ---------------------------------------------------------------------------
# Value steps and the recorded idempotency key


def test_value_steps_outside_a_flow_and_on_replay(journal):
    core = VarnCore(journal_path=journal)
    for call, name in [(lambda: core.journal_time("t", 1), "journal_time"),
                       (lambda: core.journal_random("r", b"x"), "journal_random")]:
        error = core_error(call)
        assert (error.code, error.message) == ("VARN-E040", f"{name} called outside a flow")
    core.enter_flow("main", "h")
    assert core.journal_time("t", -1000) == -1000
    assert core.journal_random("r", b"\x00\xff") == b"\x00\xff"
    core.exit_flow("completed")
    core.enter_flow("main", "h")
    assert core.journal_time("t", 2000) == -1000
    assert core.journal_random("r", b"other length") == b"\x00\xff"
    error = core_error(lambda: core.journal_time("t2", 1))
    assert error.code == "VARN-E031" and "replay reached unrecorded step 3 (t2)" in error.message


@pytest.mark.parametrize(
    "data, expected",
    [(b"ab", b"ab"), (bytearray(b"ab"), b"ab"), (memoryview(b"ab"), b"ab"), ([0, 255], b"\x00\xff"),
     ((1, 2), b"\x01\x02"), (range(3), b"\x00\x01\x02"), (iter([7]), b"\x07")],
)
def test_journal_random_data_is_what_bytes_accepts(journal, data, expected):
    core = VarnCore(journal_path=journal)
    core.enter_flow("main", "h")
    result = core.journal_random("r", data)
    assert type(result) is bytes and result == expected


@pytest.mark.parametrize("data, error", [("ab", TypeError), (5, TypeError), ([256], ValueError),
                                         (["a"], TypeError), (None, TypeError)])
def test_journal_random_refuses_other_data(journal, data, error):
    core = VarnCore(journal_path=journal)
    core.enter_flow("main", "h")
    with pytest.raises(error):
        core.journal_random("r", data)
    assert steps(journal, "main#h#") == []


def test_journal_time_argument_range():
    core = VarnCore()
    with pytest.raises(OverflowError):
        core.journal_time("t", 2**63)
    with pytest.raises(TypeError):
        core.journal_time("t", 1.5)


KILLED_CHILD = textwrap.dedent("""
    import os, signal, sys
    from varn_core import VarnCore
    core = VarnCore(journal_path=sys.argv[1])
    core.enter_flow("main", "h", lease_ms=300)
    core.execute({"v": 1, "target": "api", "op": "POST /x", "idempotent": True, "args_hash": "h"},
                 lambda attempt: {"status": "ok", "payload": 1}, "first-key")
    def die(attempt):
        os.kill(os.getpid(), signal.SIGKILL)
    core.execute({"v": 1, "target": "api", "op": "POST /x", "idempotent": True, "args_hash": "h"}, die, "second-key")
""")


def run_killed_child(journal):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", KILLED_CHILD, journal], env=env, timeout=60)
    assert child.returncode == -9


def enter_when_lease_lapses(core, *args, **kwargs):
    deadline = time.monotonic() + 10
    while True:
        try:
            return core.enter_flow(*args, **kwargs)
        except VarnCoreError as error:
            if error.code != "VARN-E030" or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def test_recorded_idempotency_key_of_a_killed_step(journal):
    run_killed_child(journal)
    assert steps(journal, "main#h#") == [(1, STEP_KEY, "ok"), (2, STEP_KEY, "running")]
    core = VarnCore(journal_path=journal)
    assert core.recorded_idempotency_key(STEP_KEY) is None  # no flow open
    assert enter_when_lease_lapses(core, "main", "h")["status"] == "running"
    assert core.recorded_idempotency_key(STEP_KEY) is None  # step 1 is terminal
    assert core.execute(REQUEST, ok(1))["replayed"] is True
    assert core.recorded_idempotency_key("other#h") is None
    assert core.recorded_idempotency_key(STEP_KEY) == "second-key"
    assert core.recorded_idempotency_key(STEP_KEY) == "second-key"  # moves nothing
    seen = []
    outcome = core.execute(REQUEST, lambda attempt: seen.append(attempt) or {"status": "ok", "payload": 2},
                           "second-key")
    assert (outcome["replayed"], outcome["payload"], seen) == (False, 2, [1])
    assert core.recorded_idempotency_key(STEP_KEY) is None


# ---------------------------------------------------------------------------
# Calls and reads from inside effects never wait for the slot


def test_inside_a_synchronous_effect(journal):
    core = VarnCore(journal_path=journal)
    seen = {}

    def effect(attempt):
        seen["time"] = core.journal_time("t", 42)
        seen["random"] = core.journal_random("r", bytearray(b"z"))
        seen["key"] = core.recorded_idempotency_key(STEP_KEY)
        for name, call in [("enter_flow", lambda: core.enter_flow("x", "y")),
                           ("exit_flow", lambda: core.exit_flow("completed"))]:
            error = core_error(call)
            seen[name] = (error.code, error.message)
        return {"status": "ok", "payload": 1}

    core.execute(REQUEST, effect)  # no flow: value steps still pass through
    assert seen == {"time": 42, "random": b"z", "key": None,
                    "enter_flow": ("VARN-E040", "enter_flow called from inside an effect"),
                    "exit_flow": ("VARN-E040", "exit_flow called from inside an effect")}
    core.enter_flow("main", "h")
    seen.clear()
    assert core.execute(REQUEST, effect)["replayed"] is False
    assert seen["time"] == 42 and seen["enter_flow"][0] == "VARN-E040"
    assert steps(journal, "main#h#") == [(1, STEP_KEY, "ok")]


@pytest.mark.parametrize("plain", [False, True], ids=["coroutine", "plain function returning an awaitable"])
def test_inside_an_asynchronous_effect(journal, plain):
    core = VarnCore(journal_path=journal)
    seen = {}

    def body():
        try:
            seen["time"] = core.journal_time("t", 42)
        except VarnCoreError as error:
            seen["time"] = error.message
        seen["key"] = core.recorded_idempotency_key(STEP_KEY)
        seen["nested"] = core.execute(REQUEST, ok(3))["trace_id"]
        try:
            core.exit_flow("completed")
        except VarnCoreError as error:
            seen["exit"] = error.message
        return {"status": "ok", "payload": 1}

    async def coroutine_effect(attempt):
        return body()

    def plain_effect(attempt):  # its body runs before its awaitable: still inside the effect
        return asyncio.sleep(0, result=body())

    async def main():
        return await core.execute_async(REQUEST, plain_effect if plain else coroutine_effect)

    assert "replayed" not in asyncio.run(main())
    assert seen["time"] == "journal_time called outside a flow"
    assert seen["nested"].startswith("t-")  # no flow: an ordinary call
    core.enter_flow("main", "h")
    seen.clear()
    assert asyncio.run(asyncio.wait_for(main(), 20))["replayed"] is False
    assert seen == {"time": 42, "key": None, "nested": "t-nested",
                    "exit": "exit_flow called from inside an effect"}
    assert steps(journal, "main#h#") == [(1, STEP_KEY, "ok")]


# An awaited flow step whose loop closes before it ends, in a fresh
# interpreter that turns every warning into an error: the step ends (with an
# error outcome unless its effect ran) and gives the flow's slot back, and nothing is reported on
# stderr (no pending task, no "never awaited" coroutine), whichever way the
# close meets the attempt:
#   "racing": the attempt heads for the loop as it stops (it may or may not
#     reach it first; "racing-held" holds the loop's thread a moment after
#     the call, so that it mostly does);
#   "pending": the attempt reached the loop and its effect task was made,
#     but the loop stops while the task waits;
#   "refused": the loop closes while the step waits for the slot (a
#     synchronous step holds it until then).
CLOSED_LOOP_CHILD = textwrap.dedent("""
    import asyncio, sys, threading, time
    from varn_core import VarnCore

    journal, way = sys.argv[1], sys.argv[2]
    REQUEST = {"v": 1, "target": "api", "op": "POST /x", "idempotent": True, "args_hash": "h"}
    core = VarnCore(journal_path=journal)
    core.enter_flow("main", "h")
    loop = asyncio.new_event_loop()

    async def body(attempt=1):
        return {"status": "ok", "payload": 1}

    async def parked():
        await asyncio.sleep(3600)

    def stop_then_park(attempt):
        loop.stop()  # the loop stops while the effect's task waits
        return parked()

    async def start(effect):
        future = core.execute_async(REQUEST, effect)
        if way == "racing-held":
            time.sleep(0.2)
        return future

    holder = None
    if way.startswith("racing"):
        future = loop.run_until_complete(start(body))
    elif way == "pending":
        future = loop.create_task(start(stop_then_park))
        loop.run_forever()
        future = future.result()
    else:
        holding, release = threading.Event(), threading.Event()

        def hold(attempt):
            holding.set()
            release.wait()
            return {"status": "ok", "payload": 0}

        holder = threading.Thread(target=core.execute, args=(REQUEST, hold))
        holder.start()
        holding.wait()
        future = loop.run_until_complete(start(body))  # waits behind the holder for the slot
    loop.close()
    if holder is not None:
        release.set()
        holder.join()
    outcome = {}
    thread = threading.Thread(target=lambda: outcome.update(core.execute(REQUEST, lambda attempt: {"status": "ok", "payload": 2})))
    thread.start()
    thread.join(60)
    assert not thread.is_alive(), "the next step waits for a slot nobody will release"
    assert not future.done()
    assert outcome["result"] == "ok" and outcome["replayed"] is False, outcome
    print("done")
""")


@pytest.mark.parametrize("way", ["racing", "racing-held", "pending", "refused"])
def test_a_closed_loop_gives_the_flow_slot_back(journal, way):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-W", "error", "-c", CLOSED_LOOP_CHILD, journal, way],
                           env=env, capture_output=True, text=True, timeout=120)
    assert (child.returncode, child.stdout, child.stderr) == (0, "done\n", "")
    recorded = steps(journal, "main#h#")
    # The awaited step is admitted from a run time worker: a synchronous step
    # made after it may take the slot first, except when its effect already
    # ran ("pending"). The awaited step ends in an error, except when racing:
    # a worker may admit it and queue its attempt before the loop's last
    # pass, and then its effect runs and the step is ok. Every other step is
    # ok.
    if way == "pending":
        assert recorded == [(1, STEP_KEY, "error"), (2, STEP_KEY, "ok")]
    else:
        before = [(1, STEP_KEY, "ok")] if way == "refused" else []
        assert recorded[:len(before)] == before
        assert [seq for seq, _, _ in recorded] == list(range(1, len(before) + 3))
        outcomes = sorted(outcome for _, _, outcome in recorded[len(before):])
        assert outcomes in ([["error", "ok"], ["ok", "ok"]] if way.startswith("racing") else [["error", "ok"]])


# ---------------------------------------------------------------------------
# execute and execute_async as flow steps


def test_second_run_substitutes_every_step(journal):
    core = VarnCore(journal_path=journal)
    calls = []

    def effect(attempt):
        calls.append(attempt)
        return {"status": "ok", "payload": {"n": len(calls)}}

    async def effect_async(attempt):
        return effect(attempt)

    async def run_flow():
        core.enter_flow("main", "h")
        results = [core.execute(REQUEST, effect), await core.execute_async(REQUEST, effect_async),
                   core.execute(REQUEST, effect)]
        core.exit_flow("completed")
        return results

    first = asyncio.run(run_flow())
    assert [r["replayed"] for r in first] == [False] * 3 and len(calls) == 3
    assert all(list(r)[-1] == "replayed" for r in first)
    second = asyncio.run(run_flow())
    assert len(calls) == 3
    assert [r["replayed"] for r in second] == [True] * 3
    assert [r["trace_id"] for r in second] == [f"flow-main#h#-s{n}" for n in (1, 2, 3)]
    assert [r["payload"] for r in second] == [{"n": 1}, {"n": 2}, {"n": 3}]


def test_gathered_steps_run_in_call_order_one_after_another(journal):
    core = VarnCore(journal_path=journal)
    core.enter_flow("main", "h")
    futures = []
    started = []
    order = []

    def effect(index):
        def make(attempt):
            # Runs once the outcome dict of every step made before it
            # exists.
            started.append([futures[j].done() for j in order])
            order.append(index)

            async def body():
                await asyncio.sleep(0.02)
                return {"status": "ok", "payload": index}
            return body()
        return make

    async def main():
        for index in range(4):
            request = dict(REQUEST, args_hash=f"h{index}")
            futures.append(core.execute_async(request, effect(index)))
        return await asyncio.gather(*futures)

    results = asyncio.run(asyncio.wait_for(main(), 30))
    assert [r["payload"] for r in results] == [0, 1, 2, 3]
    assert order == [0, 1, 2, 3]
    assert started == [[True] * i for i in range(4)]
    assert steps(journal, "main#h#") == [(n + 1, f"api#h{n}", "ok") for n in range(4)]


def test_gathered_steps_are_numbered_in_call_order_so_a_rerun_replays_them(tmp_path):
    # Coroutines gathered in a flow make their calls in the order they were
    # gathered, on every run; their steps must be numbered in that order
    # (not in the order worker threads happen to pick them up), or a re-run
    # would meet its own steps out of place.
    calls = []

    async def run_flow(core, flow):
        core.enter_flow("gathered", flow)

        async def step(index):
            async def effect(attempt):
                calls.append(index)
                await asyncio.sleep(0)
                return {"status": "ok", "payload": index}
            return await core.execute_async(dict(REQUEST, args_hash=f"h{index}"), effect)

        results = await asyncio.gather(*(step(index) for index in range(16)))
        core.exit_flow("completed")
        return results

    for flow in range(12):
        journal = str(tmp_path / f"gathered-{flow}.db")
        first = asyncio.run(run_flow(VarnCore(journal_path=journal), str(flow)))
        assert [r["payload"] for r in first] == list(range(16))
        assert steps(journal, f"gathered#{flow}#") == [(n + 1, f"api#h{n}", "ok") for n in range(16)]
        calls.clear()
        again = asyncio.run(run_flow(VarnCore(journal_path=journal), str(flow)))
        assert [(r["result"], r["replayed"], r["payload"]) for r in again] == [("ok", True, n) for n in range(16)]
        assert calls == []


def test_cancelled_waiter_takes_no_number_and_a_cancelled_live_step_stays_running(journal):
    core = VarnCore(journal_path=journal)
    core.enter_flow("main", "h")

    async def main():
        release = asyncio.Event()
        entered = asyncio.Event()

        async def slow(attempt):
            entered.set()
            await release.wait()
            return {"status": "ok", "payload": "slow"}

        async def quick(attempt):
            return {"status": "ok", "payload": "quick"}

        # "a" holds the flow's lock before the others ask for it, so it takes
        # the first number whatever order the workers pick the calls up in.
        first = core.execute_async(dict(REQUEST, args_hash="a"), slow)
        await entered.wait()
        waiting = core.execute_async(dict(REQUEST, args_hash="b"), quick)
        third = core.execute_async(dict(REQUEST, args_hash="c"), quick)
        await asyncio.sleep(0.05)
        waiting.cancel()
        release.set()
        assert (await first)["payload"] == "slow" and (await third)["payload"] == "quick"

        # A live step cancelled inside its effect stays running; the next
        # call takes the number after it.
        entered.clear()
        hung = core.execute_async(dict(REQUEST, args_hash="d"), slow_forever(entered))
        await entered.wait()
        hung.cancel()
        await asyncio.sleep(0.05)
        return await core.execute_async(dict(REQUEST, args_hash="e"), quick)

    def slow_forever(entered):
        async def effect(attempt):
            entered.set()
            await asyncio.sleep(3600)
        return effect

    last = asyncio.run(asyncio.wait_for(main(), 30))
    assert last["trace_id"] != "" and last["replayed"] is False
    assert steps(journal, "main#h#") == [(1, "api#a", "ok"), (2, "api#c", "ok"), (3, "api#d", "running"),
                                         (4, "api#e", "ok")]


def test_a_python_thread_runs_while_a_step_waits_for_the_journal(journal):
    core = VarnCore(journal_path=journal)
    core.enter_flow("main", "h")
    locked, calling, done = threading.Event(), threading.Event(), threading.Event()

    def hold_write_lock():
        db = sqlite3.connect(journal, timeout=10)
        db.execute("BEGIN IMMEDIATE")
        locked.set()
        calling.wait(30)
        time.sleep(0.5)  # from the call's start: it meets the lock and waits
        db.rollback()
        db.close()

    count = [0]

    def counter():
        while not done.is_set():
            count[0] += 1

    holder = threading.Thread(target=hold_write_lock)
    holder.start()
    locked.wait()
    counting = threading.Thread(target=counter)
    counting.start()
    before = count[0]
    started = time.monotonic()
    calling.set()
    outcome = core.execute(REQUEST, ok(1))
    elapsed = time.monotonic() - started
    during = count[0] - before
    done.set()
    counting.join()
    holder.join()
    assert outcome["result"] == "ok" and elapsed > 0.3
    assert during > 10000  # the step gave up the interpreter lock while it waited


def test_the_examples_durable_flow():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, os.path.join(root, "examples", "main.py")], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("durable flow (child killed inside step 3, then rerun):\n", 1)[1].splitlines()
    assert [" ".join(line.split()) for line in lines[:5]] == [
        "step 1: replayed, not sent again requests with its idempotency key: 1",
        "step 2: replayed, not sent again requests with its idempotency key: 1",
        "step 3: re-sent with its first key requests with its idempotency key: 2",
        "step 4: executed once requests with its idempotency key: 1",
        "step 5: executed once requests with its idempotency key: 1",
    ]
    assert lines[5].startswith("  history: flow:attempt=ok, started=ok, orders#/orders/7/step/1=ok")
