"""A step whose effect completed never runs again, whatever the journal does
meanwhile: a resume whose read fails (a lock held past the read's deadline,
a restarted server, a table gone) runs nothing, a step refused by a held write lock keeps
its number, a holder frozen past its lease while another completes the flow
records nothing when it wakes, and a normal completion never reports a lease
lost. Each case runs on a real SQLite file and on a PostgreSQL server of the
test's own."""
import asyncio
import contextlib
import json
import logging
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from journal_faults import own_postgres, tool_env  # noqa: E402

from varn_core import VarnCore, VarnCoreError  # noqa: E402


@pytest.fixture(scope="module")
def server():
    with own_postgres() as pg:
        yield pg


@pytest.fixture
def location(request, tmp_path, server):
    if request.param == "sqlite":
        return str(tmp_path / "journal.db")
    name = f"once_{uuid.uuid4().hex[:12]}"
    server.psql(f"CREATE DATABASE {name}")
    return server.url.rsplit("/", 1)[0] + "/" + name


def open_core(location):
    if location.startswith("postgres"):
        core = VarnCore()
        core.configure({"journal": location})
        return core
    return VarnCore(journal_path=location)


def request(n):
    return {"v": 1, "target": "svc", "op": f"POST /{n}", "idempotent": True, "args_hash": str(n)}


class Effects:
    """One effect per step: counts its runs and answers with the run's tag."""

    def __init__(self, tag):
        self.tag = tag
        self.runs = {}

    def __call__(self, n):
        def effect(attempt):
            self.runs[n] = self.runs.get(n, 0) + 1
            return {"status": "ok", "payload": {"by": self.tag, "n": n}}
        return effect


def payloads(core, flow_id):
    return {s["step_key"]: s["payload"] for s in core.steps_for_flow(flow_id) if s["step_key"].startswith("svc#")}


@contextlib.contextmanager
def psql_session(url, sql, release_after=None):
    """Runs `sql` in a psql session of its own and keeps its transaction open
    until the block ends, or `release_after` seconds (whichever is first)."""
    session = subprocess.Popen(["psql", url, "-qAtX", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=tool_env())
    released = threading.Lock()

    def release():
        with released:
            if not session.stdin.closed:
                session.stdin.write("COMMIT;\n\\q\n")
                session.stdin.close()

    timer = threading.Timer(release_after, release) if release_after else None
    try:
        session.stdin.write(f"BEGIN;\n{sql};\nSELECT 'held';\n")
        session.stdin.flush()
        assert session.stdout.readline().strip() == "held", session.stderr.read()
        if timer:
            timer.start()
        yield
    finally:
        if timer:
            timer.join()
        release()
        session.wait(timeout=60)


@contextlib.contextmanager
def reads_fail(location):
    """Another program keeps the journal's reads from answering: a PostgreSQL
    table lock held past the deadlines (1 s, the lease) of a step's head and
    of the separate read that follows its failure, and released half a second
    later, while a write that followed would still wait for it;
    under SQLite, whose WAL readers no lock of another connection stops, the
    steps table renamed away."""
    if location.startswith("postgres"):
        with psql_session(location, "LOCK TABLE steps IN ACCESS EXCLUSIVE MODE", release_after=2.5):
            yield
        return
    other = sqlite3.connect(location, isolation_level=None)
    try:
        other.execute("ALTER TABLE steps RENAME TO steps_away")
        yield
    finally:
        other.execute("ALTER TABLE steps_away RENAME TO steps")
        other.close()


@contextlib.contextmanager
def writes_blocked(location):
    """Another program holds a write lock past the write's deadline; reads go on."""
    if location.startswith("postgres"):
        with psql_session(location, "LOCK TABLE steps IN EXCLUSIVE MODE"):
            yield
        return
    other = sqlite3.connect(location, isolation_level=None)
    try:
        other.execute("BEGIN IMMEDIATE")
        other.execute("DELETE FROM cache WHERE 0")
        yield
    finally:
        other.execute("COMMIT")
        other.close()


@contextlib.contextmanager
def server_stopped(server):
    server.stop()
    try:
        yield
    finally:
        server.start()


FAULTS = [("sqlite", "unreadable"), ("postgres", "lock"), ("postgres", "restart")]


@pytest.mark.parametrize("location, fault", FAULTS, ids=[f"{b}-{f}" for b, f in FAULTS],
                         indirect=["location"])
def test_a_resume_whose_read_fails_runs_no_recorded_step_again(location, fault, server):
    # A PostgreSQL read gives up after the lease; an SQLite one after its busy
    # timeout, which a short lease must not undercut.
    lease_ms = 1000 if location.startswith("postgres") else 30_000
    name = uuid.uuid4().hex
    first = open_core(location)
    info = first.enter_flow("resume", name, lease_ms=lease_ms)
    run1 = Effects("first")
    for n in (1, 2, 3):
        assert first.execute(request(n), run1(n))["result"] == "ok"
    del first  # the process "crashed": the flow stays running

    core = open_core(location)
    core.enter_flow("resume", name, lease_ms=lease_ms)
    run2 = Effects("second")
    assert core.execute(request(1), run2(1))["replayed"] is True
    fault_scope = server_stopped(server) if fault == "restart" else reads_fail(location)
    with fault_scope:
        refused = core.execute(request(2), run2(2))
    assert refused["result"] == "error", refused
    assert refused["error"]["code"] == "VARN-E040"
    assert refused["error"]["message"].startswith(
        f"flow {info['flow_id']} could not read the record of step 2, so the step was not run: ")
    assert refused["replayed"] is False and refused["attempts"] == 0
    # Called again once the journal answers, the step takes the same number
    # and is substituted from the first run's record.
    for n in (2, 3):
        again = core.execute(request(n), run2(n))
        assert again["replayed"] is True and again["payload"] == {"by": "first", "n": n}, again
    core.exit_flow("completed")
    assert run2.runs == {}
    assert payloads(core, info["flow_id"]) == {f"svc#{n}": {"by": "first", "n": n} for n in (1, 2, 3)}


@pytest.mark.parametrize("location", ["postgres"], indirect=True)
def test_an_entry_whose_attempt_marker_cannot_be_written_fails_as_the_separate_writes_did(location):
    # The lease and the attempt marker go in one statement; when that waits
    # past its deadline the entry takes the lease and writes the marker
    # apart, and fails where they fail: the lease taken (it lapses by
    # itself), the entry not counted.
    name = uuid.uuid4().hex
    core = open_core(location)
    info = core.enter_flow("counted", name, lease_ms=1000)
    core.exit_flow("failed")
    marker = f"SELECT attempt FROM steps WHERE flow_id = '{info['flow_id']}' AND seq = 0"
    with writes_blocked(location):
        with pytest.raises(VarnCoreError) as refused:
            core.enter_flow("counted", name, lease_ms=1000)
    assert refused.value.code == "VARN-E040"
    assert "E040: attempt-counter record failed: journal storage error: " in str(refused.value), str(refused.value)
    holder = psql_value(location, f"SELECT status || ',' || lease_holder FROM flows WHERE flow_id = '{info['flow_id']}'")
    assert holder.startswith("running,pid-"), holder
    assert psql_value(location, marker) == "1"
    time.sleep(1.2)  # the lease lapses
    core.enter_flow("counted", name, lease_ms=1000)
    assert psql_value(location, marker) == "2"
    core.exit_flow("completed")


def psql_value(url, sql):
    done = subprocess.run(["psql", url, "-qAtX", "-c", sql], capture_output=True, text=True, timeout=60,
                          env=tool_env())
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("location", ["sqlite", "postgres"], indirect=True)
def test_a_step_refused_by_a_held_lock_keeps_its_number_and_runs_once(location):
    core = open_core(location)
    name = uuid.uuid4().hex
    info = core.enter_flow("locked", name, lease_ms=1000 if location.startswith("postgres") else 30_000)
    run1 = Effects("first")
    assert core.execute(request(1), run1(1))["result"] == "ok"
    with writes_blocked(location):
        refused = core.execute(request(2), run1(2))
    assert refused["result"] == "error" and refused["error"]["code"] == "VARN-E040", refused
    assert "could not journal step 2 before running it" in refused["error"]["message"]
    for n in (2, 3):  # the program calls the refused step again, then goes on
        assert core.execute(request(n), run1(n))["result"] == "ok"
    del core  # crash before completing

    resumed = open_core(location)
    resumed.enter_flow("locked", name)
    run2 = Effects("second")
    for n in (1, 2, 3):
        outcome = resumed.execute(request(n), run2(n))
        assert outcome["replayed"] is True and outcome["payload"] == {"by": "first", "n": n}, outcome
    resumed.exit_flow("completed")
    assert run1.runs == {1: 1, 2: 1, 3: 1} and run2.runs == {}
    assert [s["step_key"] for s in resumed.steps_for_flow(info["flow_id"])] == [
        "flow:attempt", "svc#1", "svc#2", "svc#3"]


FROZEN_HOLDER = textwrap.dedent("""
    import json, sys
    from varn_core import VarnCore, VarnCoreError
    location, name = sys.argv[1], sys.argv[2]
    if location.startswith("postgres"):
        core = VarnCore()
        core.configure({"journal": location})
    else:
        core = VarnCore(journal_path=location)
    core.enter_flow("frozen", name, lease_ms=1000)
    def request(n):
        return {"v": 1, "target": "svc", "op": f"POST /{n}", "idempotent": True, "args_hash": str(n)}
    def effect(n, wait):
        def run(attempt):
            if wait:
                print("in-effect", flush=True)
                sys.stdin.readline()
            return {"status": "ok", "payload": {"by": "frozen", "n": n}}
        return run
    assert core.execute(request(1), effect(1, False))["result"] == "ok"
    outcome = core.execute(request(2), effect(2, True))
    try:
        core.exit_flow("failed")
        ended = "returned"
    except VarnCoreError as error:
        ended = error.code
    print(json.dumps({"outcome": outcome, "exit": ended}), flush=True)
""")


@pytest.mark.parametrize("location", ["sqlite", "postgres"], indirect=True)
@pytest.mark.parametrize("wakes", ["after-completion", "while-running"])
def test_a_holder_frozen_in_an_effect_past_its_lease_records_nothing_when_it_wakes(location, wakes):
    # It wakes once the other holder completed the flow (the status alone
    # refuses its write), or while the other holder runs the very step it was
    # in (only its lease, taken over, tells its write from the other
    # holder's `running` record).
    name = uuid.uuid4().hex
    frozen = subprocess.Popen([sys.executable, "-c", FROZEN_HOLDER, location, name], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    woke = None

    def wake():
        frozen.send_signal(signal.SIGCONT)
        out, err = frozen.communicate("go\n", timeout=60)
        assert frozen.returncode == 0, err
        return json.loads(out)

    try:
        assert frozen.stdout.readline().strip() == "in-effect", frozen.stderr.read()
        frozen.send_signal(signal.SIGSTOP)  # heartbeat and all
        # Another process takes the flow over once the lease has lapsed, runs
        # steps 2 and 3 and completes it.
        core = open_core(location)
        deadline = time.monotonic() + 60
        while True:
            try:
                info = core.enter_flow("frozen", name)
                break
            except VarnCoreError as error:
                assert error.code == "VARN-E030" and time.monotonic() < deadline, error
                time.sleep(0.05)
        second = Effects("second")
        assert core.execute(request(1), second(1))["replayed"] is True
        if wakes == "while-running":
            # The frozen holder wakes while this holder runs step 2's effect
            # (its `running` record in the journal), and reports before it ends.
            def effect_that_wakes(attempt):
                nonlocal woke
                woke = wake()
                return second(2)(attempt)
            assert core.execute(request(2), effect_that_wakes)["result"] == "ok"
        else:
            assert core.execute(request(2), second(2))["result"] == "ok"
        assert core.execute(request(3), second(3))["result"] == "ok"
        core.exit_flow("completed")
    finally:
        if woke is None:
            woke = wake()
    # The frozen holder's effect ran, but its result is not recorded: the
    # journal keeps the second holder's records, and the holder is told.
    assert woke["outcome"]["result"] == "error" and woke["outcome"]["error"]["code"] == "VARN-E030", woke
    assert "its result was not recorded" in woke["outcome"]["error"]["message"]
    assert woke["exit"] == "VARN-E030"
    assert payloads(core, info["flow_id"]) == {"svc#1": {"by": "frozen", "n": 1},
                                               "svc#2": {"by": "second", "n": 2},
                                               "svc#3": {"by": "second", "n": 3}}
    assert [f["status"] for f in core.flows_by_entrypoint("frozen") if f["flow_id"] == info["flow_id"]] == [
        "completed"]


def awaited(effect):
    """An async effect over a plain one: its body runs when the effect is called."""
    return lambda attempt: asyncio.sleep(0, effect(attempt))


@pytest.mark.parametrize("location", ["sqlite", "postgres"], indirect=True)
def test_an_awaited_step_whose_journal_writes_fail_halfway_keeps_what_it_journaled(location, caplog):
    # The step's terminal write fails (another program holds the write lock
    # from the moment the effect ends): the program gets the effect's result
    # and a warning, the step stays `running` with its key. The next step's
    # `running` write fails: its effect is not run. A resume runs the first
    # again with its recorded key and the second for the first time.
    caplog.set_level(logging.WARNING, logger="varn_core")
    lease_ms = 1000 if location.startswith("postgres") else 30_000
    name = uuid.uuid4().hex
    core = open_core(location)
    info = core.enter_flow("halfway", name, lease_ms=lease_ms)
    run1 = Effects("first")
    blocked = contextlib.ExitStack()

    def end_blocked(attempt):
        blocked.enter_context(writes_blocked(location))
        return run1(2)(attempt)

    async def steps():
        one = await core.execute_async(request(1), awaited(run1(1)))
        try:
            two = await core.execute_async(request(2), awaited(end_blocked), "key-2")
        finally:
            blocked.close()
        with writes_blocked(location):
            three = await core.execute_async(request(3), awaited(run1(3)))
        return one, two, three

    one, two, three = asyncio.run(steps())
    assert one["result"] == "ok" and two["result"] == "ok" and two["payload"] == {"by": "first", "n": 2}, two
    assert two["replayed"] is False
    [warned] = [r for r in caplog.records if r.getMessage().startswith("record_step failed; step not journaled")]
    assert warned.varn_fields["seq"] == 2
    assert three["result"] == "error" and three["error"]["code"] == "VARN-E040" and three["attempts"] == 0, three
    assert three["error"]["message"].startswith(
        f"flow {info['flow_id']} could not journal step 3 before running it, so its effect was not run: ")
    assert run1.runs == {1: 1, 2: 1}
    assert [(s["step_key"], s["status"]) for s in core.steps_for_flow(info["flow_id"])] == [
        ("flow:attempt", "ok"), ("svc#1", "ok"), ("svc#2", "running")]
    del core  # crash before completing

    resumed = open_core(location)
    resumed.enter_flow("halfway", name)
    run2 = Effects("second")

    async def resume():
        outcomes = [await resumed.execute_async(request(1), awaited(run2(1)))]
        assert resumed.recorded_idempotency_key("svc#2") == "key-2"
        for n in (2, 3):
            outcomes.append(await resumed.execute_async(request(n), awaited(run2(n)), "key-2" if n == 2 else None))
        return outcomes

    outcomes = asyncio.run(resume())
    assert [o["replayed"] for o in outcomes] == [True, False, False]
    resumed.exit_flow("completed")
    assert run2.runs == {2: 1, 3: 1}
    assert payloads(resumed, info["flow_id"]) == {"svc#1": {"by": "first", "n": 1}, "svc#2": {"by": "second", "n": 2},
                                                  "svc#3": {"by": "second", "n": 3}}


# A holder whose lease another process takes over while its own view of the
# lease is fresh (a long lease, renewed a moment ago): it makes one step, says
# "ready", waits for a line, then makes the next step, awaited or not, or a
# random draw.
STALE_HOLDER = textwrap.dedent("""
    import asyncio, json, sys
    from varn_core import VarnCore, VarnCoreError
    location, name, form = sys.argv[1], sys.argv[2], sys.argv[3]
    if location.startswith("postgres"):
        core = VarnCore()
        core.configure({"journal": location})
    else:
        core = VarnCore(journal_path=location)
    core.enter_flow("stale", name, lease_ms=600_000)
    called = []
    def request(n):
        return {"v": 1, "target": "svc", "op": f"POST /{n}", "idempotent": True, "args_hash": str(n)}
    def result(n):
        called.append(n)
        return {"status": "ok", "payload": {"by": "stale", "n": n}}
    async def awaited(n):
        return await core.execute_async(request(n), lambda attempt: asyncio.sleep(0, result(n)))
    def step(n):
        if form == "value" and n > 1:
            try:
                return {"value": core.journal_random(f"r{n}", b"stale").decode()}
            except VarnCoreError as error:
                return {"raised": str(error)}
        return asyncio.run(awaited(n)) if form == "async" else core.execute(request(n), lambda attempt: result(n))
    assert step(1)["result"] == "ok"
    print("ready", flush=True)
    sys.stdin.readline()
    print(json.dumps({"outcome": step(2), "called": called}), flush=True)
""")


@pytest.mark.parametrize("form", ["sync", "async", "value"])
@pytest.mark.parametrize("location", ["sqlite", "postgres"], indirect=True)
def test_a_holder_whose_lease_was_taken_over_is_refused_before_its_effect_runs(location, form, server):
    name = uuid.uuid4().hex
    stale = subprocess.Popen([sys.executable, "-c", STALE_HOLDER, location, name, form], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        assert stale.stdout.readline().strip() == "ready", stale.stderr.read()
        # Its lease lapses in the journal (not by the holder's clock) and this
        # process takes the flow over, the holder held still meanwhile so that
        # no renewal slips in between.
        stale.send_signal(signal.SIGSTOP)
        expire = f"UPDATE flows SET lease_expires = 1 WHERE flow_id = 'stale#{name}#'"
        if location.startswith("postgres"):
            server.psql(expire, database=location.rsplit("/", 1)[1])
        else:
            with contextlib.closing(sqlite3.connect(location, isolation_level=None)) as other:
                other.execute(expire)
        core = open_core(location)
        info = core.enter_flow("stale", name)
        before = core.steps_for_flow(info["flow_id"])
    finally:
        stale.send_signal(signal.SIGCONT)
    out, err = stale.communicate("go\n", timeout=60)
    assert stale.returncode == 0, err
    said = json.loads(out.splitlines()[-1])
    assert said["called"] == [1], said
    outcome = said["outcome"]
    lost = f"flow {info['flow_id']} lost its lease before step 2; another holder may be resuming it (VARN-E030). "
    if form == "value":
        assert outcome == {"raised": f"VARN-E030: {lost}Refusing to record the value to avoid overwriting its "
                                     "record."}, outcome
    else:
        assert outcome["result"] == "error" and outcome["attempts"] == 0 and outcome["replayed"] is False, outcome
        assert outcome["error"]["code"] == "VARN-E030"
        assert outcome["error"]["message"] == lost + "Refusing to run the effect to avoid double execution."
    assert core.steps_for_flow(info["flow_id"]) == before
    # The new holder replays step 1 and makes step 2 as if never tried.
    run = Effects("new")
    assert core.execute(request(1), run(1))["payload"] == {"by": "stale", "n": 1}
    if form == "value":
        assert core.journal_random("r2", b"new") == b"new"
    else:
        assert core.execute(request(2), run(2))["payload"] == {"by": "new", "n": 2}
    core.exit_flow("completed")
    assert run.runs == ({} if form == "value" else {2: 1})


@pytest.mark.parametrize("location", ["sqlite", "postgres"], indirect=True)
def test_flows_completed_normally_never_report_a_lost_lease(location, caplog):
    caplog.set_level(logging.WARNING, logger="varn_core")
    core = open_core(location)
    name = uuid.uuid4().hex
    # A lease of 2 ms renews every millisecond: each completion meets a
    # renewal in flight.
    for n in range(400):
        core.enter_flow("quick", f"{name}-{n}", lease_ms=2)
        core.exit_flow("completed" if n % 2 else "failed")
    lease_warnings = [r.getMessage() for r in caplog.records if "lease" in r.getMessage()]
    assert lease_warnings == []


def _run_child(source, *args, stdin=None, timeout=120):
    """Runs `source` in an interpreter of its own; its stdout lines as JSON."""
    done = subprocess.run([sys.executable, "-c", source, *args], input=stdin, capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


def _runs(log):
    with contextlib.suppress(FileNotFoundError):
        with open(log) as f:
            return [line.strip() for line in f if line.strip()]
    return []


# One run of a program in a process of its own: its calls in order, each
# effect noting its run in a file; it is cut off (the process ends, nothing
# completed) right after the call named as the cut, else it completes.
DEPARTING_RUN = textwrap.dedent("""
    import json, os, sys, time
    from varn_core import VarnCore, VarnCoreError
    location, name, code, mode, calls, cut, log = sys.argv[1:8]
    if location.startswith("postgres"):
        core = VarnCore()
        core.configure({"journal": location})
    else:
        core = VarnCore(journal_path=location)
    if mode != "default":
        core.configure({"flows": {"on_nondeterminism": mode}})
    while True:  # a run cut off before leaves its lease to lapse
        try:
            core.enter_flow("departs", name, code_hash=code, lease_ms=300)
            break
        except VarnCoreError as error:
            assert error.code == "VARN-E030", error
            time.sleep(0.05)
    for call in calls.split(","):
        def effect(attempt, call=call):
            with open(log, "a") as f:
                f.write(call + "\\n")
            return {"status": "ok", "payload": {"call": call, "code": code}}
        request = {"v": 1, "target": "svc", "op": "POST /" + call, "idempotent": True, "args_hash": call}
        outcome = core.execute(request, effect)
        print(json.dumps({"call": call, "result": outcome["result"], "replayed": outcome["replayed"],
                          "payload": outcome.get("payload")}), flush=True)
        if call == cut:
            os._exit(0)
    core.exit_flow("completed")
""")


@pytest.mark.parametrize("location", ["sqlite", "postgres"], indirect=True)
@pytest.mark.parametrize("mode", ["default", "warn", "branch"])
def test_a_rerun_of_changed_code_follows_its_own_departure(location, mode, tmp_path):
    # v1 records a and b and is cut off. v2 departs at b's place (it calls x
    # there), records x and charge, and is cut off; v2 runs again to the end.
    name = uuid.uuid4().hex
    log = str(tmp_path / "runs.log")

    def run(code, calls, cut):
        return _run_child(DEPARTING_RUN, location, name, code, mode, calls, cut, log)

    run("v1", "a,b,c", "b")
    first = run("v2", "a,x,charge,d", "charge")
    assert [(o["call"], o["replayed"]) for o in first] == [("a", True), ("x", False), ("charge", False)]
    again = run("v2", "a,x,charge,d", "")
    # What v2 recorded past its departure is replayed, with the result its
    # first run saw; only the call it never reached runs.
    assert [(o["call"], o["result"], o["replayed"]) for o in again] == [
        ("a", "ok", True), ("x", "ok", True), ("charge", "ok", True), ("d", "ok", False)]
    assert [o["payload"]["code"] for o in again] == ["v1", "v2", "v2", "v2"]
    assert sorted(_runs(log)) == ["a", "b", "charge", "d", "x"]
    core = open_core(location)
    flow_id = f"departs#{name}#"
    assert [f["status"] for f in core.flows_by_entrypoint("departs") if f["flow_id"] == flow_id] == ["completed"]
    steps = core.steps_for_flow(flow_id)
    markers = [s["step_key"] for s in steps if s["step_key"].startswith("flow:branch:")]
    assert markers == ["flow:branch:branch" if mode == "branch" else "flow:branch:warn"]  # marked once
    # A third run of v2 replays the whole flow.
    assert [o["replayed"] for o in run("v2", "a,x,charge,d", "")] == [True, True, True, True]
    assert sorted(_runs(log)) == ["a", "b", "charge", "d", "x"]


# Enters a failed flow at the driver's word, runs its one step and completes
# it; says how each round went.
FAILED_FLOW_ENTRANT = textwrap.dedent("""
    import json, sys
    from varn_core import VarnCore, VarnCoreError
    location, name, log = sys.argv[1:4]
    if location.startswith("postgres"):
        core = VarnCore()
        core.configure({"journal": location})
    else:
        core = VarnCore(journal_path=location)
    print(json.dumps("ready"), flush=True)
    for line in sys.stdin:
        n = int(line)
        try:
            core.enter_flow("reentered", f"{name}-{n}")
        except VarnCoreError as error:
            print(json.dumps({"n": n, "entry": error.code}), flush=True)
            continue
        def effect(attempt):
            with open(log, "a") as f:
                f.write(f"{n}\\n")
            return {"status": "ok", "payload": n}
        request = {"v": 1, "target": "svc", "op": "POST /charge", "idempotent": True, "args_hash": "charge"}
        outcome = core.execute(request, effect)
        try:
            core.exit_flow("completed")
            ended = "completed"
        except VarnCoreError as error:
            ended = error.code
        print(json.dumps({"n": n, "entry": "ok", "result": outcome["result"], "replayed": outcome["replayed"],
                          "exit": ended}), flush=True)
""")


@pytest.mark.parametrize("location", ["sqlite", "postgres"], indirect=True)
def test_two_processes_entering_one_failed_flow_run_its_step_once(location, tmp_path):
    name = uuid.uuid4().hex
    log = str(tmp_path / "runs.log")
    rounds = 40
    core = open_core(location)
    for n in range(rounds):
        core.enter_flow("reentered", f"{name}-{n}")
        core.exit_flow("failed")
    entrants = [subprocess.Popen([sys.executable, "-c", FAILED_FLOW_ENTRANT, location, name, log],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))) for _ in range(2)]
    try:
        for entrant in entrants:
            assert json.loads(entrant.stdout.readline()) == "ready", entrant.stderr.read()
        reports = []
        for n in range(rounds):
            for entrant in entrants:  # both told at once
                entrant.stdin.write(f"{n}\n")
                entrant.stdin.flush()
            reports.append([json.loads(entrant.stdout.readline()) for entrant in entrants])
    finally:
        for entrant in entrants:
            entrant.stdin.close()
            entrant.wait(timeout=60)
    runs = _runs(log)
    assert {n: runs.count(str(n)) for n in range(rounds) if runs.count(str(n)) != 1} == {}
    for pair in reports:
        # One ran the step and completed the flow; the other was refused, or
        # came after the completion and replayed the step.
        live = [r for r in pair if r["entry"] == "ok" and not r["replayed"]]
        assert len(live) == 1 and live[0]["result"] == "ok" and live[0]["exit"] == "completed", pair
        other = pair[1 - pair.index(live[0])]
        assert other["entry"] == "VARN-E030" or (other["replayed"] and other["exit"] == "completed"), pair
    flows = {f["flow_id"]: f["status"] for f in core.flows_by_entrypoint("reentered")}
    assert sorted(set(flows.values())) == ["completed"] and len(flows) == rounds


HELD_WRITER = textwrap.dedent("""
    import json, sys
    from varn_core import VarnCore, VarnCoreError
    location, name = sys.argv[1], sys.argv[2]
    core = VarnCore()
    core.configure({"journal": location})
    core.enter_flow("held", name, lease_ms=3000)
    def request(n):
        return {"v": 1, "target": "svc", "op": f"POST /{n}", "idempotent": True, "args_hash": str(n)}
    def effect(n, wait):
        def run(attempt):
            if wait:
                print(json.dumps("in-effect"), flush=True)
                sys.stdin.readline()
            return {"status": "ok", "payload": {"by": "first", "n": n}}
        return run
    assert core.execute(request(1), effect(1, False))["result"] == "ok"
    outcome = core.execute(request(2), effect(2, True))
    try:
        core.exit_flow("failed")
        ended = "returned"
    except VarnCoreError as error:
        ended = error.code
    print(json.dumps({"outcome": outcome, "exit": ended}), flush=True)
""")


@pytest.mark.parametrize("location", ["postgres"], indirect=True)
def test_a_step_write_held_up_until_another_holder_took_over_records_nothing(location, server):
    # Holder A's finished write of step 2 waits on a lock another session
    # holds on that step's row; meanwhile A's lease lapses and B takes the
    # flow over and runs step 2 again. Released, A's write must not land.
    name = uuid.uuid4().hex
    flow_id = f"held#{name}#"
    database = location.rsplit("/", 1)[1]

    def waiting_on_locks():
        return int(server.psql(f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{database}' AND "
                               "wait_event_type = 'Lock'"))

    def until(condition):
        deadline = time.monotonic() + 60
        while not condition():
            assert time.monotonic() < deadline
            time.sleep(0.02)

    # B's journal is open before the row is locked: an open runs the schema
    # text, which waits for the table locks the writes hold.
    core = open_core(location)
    holder = subprocess.Popen([sys.executable, "-c", HELD_WRITER, location, name], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    taken_over = {}
    try:
        assert json.loads(holder.stdout.readline()) == "in-effect", holder.stderr.read()
        with psql_session(location, f"UPDATE steps SET ended_at = ended_at WHERE flow_id = '{flow_id}' AND seq = 2"):
            holder.stdin.write("go\n")
            holder.stdin.flush()
            until(lambda: waiting_on_locks() == 1)  # A's write waits on the row
            holder.send_signal(signal.SIGSTOP)  # and its heartbeat with it

            def take_over():
                while True:
                    try:
                        core.enter_flow("held", name)
                        break
                    except VarnCoreError as error:
                        assert error.code == "VARN-E030", error
                        time.sleep(0.05)
                second = Effects("second")
                taken_over["steps"] = [core.execute(request(n), second(n)) for n in (1, 2, 3)]
                core.exit_flow("completed")
                taken_over["payloads"] = payloads(core, flow_id)

            thread = threading.Thread(target=take_over)
            thread.start()
            until(lambda: waiting_on_locks() == 2)  # B's write of step 2 waits behind A's
        thread.join(timeout=120)
        assert not thread.is_alive()
    finally:
        holder.send_signal(signal.SIGCONT)
    out, err = holder.communicate(timeout=60)
    assert holder.returncode == 0, err
    woke = json.loads(out)
    first, second, third = taken_over["steps"]
    assert first["replayed"] is True and first["payload"] == {"by": "first", "n": 1}
    assert second["result"] == "ok" and second["replayed"] is False and second["payload"] == {"by": "second", "n": 2}
    assert third["result"] == "ok"
    assert taken_over["payloads"] == {"svc#1": {"by": "first", "n": 1}, "svc#2": {"by": "second", "n": 2},
                                      "svc#3": {"by": "second", "n": 3}}
    assert woke["outcome"]["result"] == "error" and woke["outcome"]["error"]["code"] == "VARN-E030", woke
    assert "its result was not recorded" in woke["outcome"]["error"]["message"]
    assert woke["exit"] == "VARN-E030"


@pytest.mark.parametrize("location", ["sqlite", "postgres"], indirect=True)
def test_a_completion_the_journal_did_not_take_is_completed_by_the_next_call(location, server):
    core = open_core(location)
    name = uuid.uuid4().hex
    info = core.enter_flow("finishing", name)
    run = Effects("only")
    assert core.execute(request(1), run(1))["result"] == "ok"
    fault = server_stopped(server) if location.startswith("postgres") else writes_blocked(location)
    with fault:
        with pytest.raises(VarnCoreError) as failed:
            core.exit_flow("completed")
    assert failed.value.code == "VARN-E040" and "complete_flow failed: journal storage error: " in str(failed.value)
    # The flow is still open on the handle: the next exit_flow completes it.
    core.exit_flow("completed")
    flows = [f for f in core.flows_by_entrypoint("finishing") if f["flow_id"] == info["flow_id"]]
    assert [f["status"] for f in flows] == ["completed"]
    assert run.runs == {1: 1}


def test_two_handles_of_a_process_on_a_recreated_database_run_a_step_once(server):
    # The first handle's pool outlives its database: dropped and made anew, it
    # is another database to the second handle, and the process's claims on
    # its flows cannot tell them apart. The journal's lease must.
    database = f"again_{uuid.uuid4().hex[:12]}"
    url = server.url.rsplit("/", 1)[0] + "/" + database
    server.psql(f"CREATE DATABASE {database}")
    first = open_core(url)
    server.psql(f"DROP DATABASE {database} WITH (FORCE)")
    server.psql(f"CREATE DATABASE {database}")
    second = open_core(url + "?application_name=second")  # spelt otherwise: the process opens it anew
    name = uuid.uuid4().hex
    run = Effects("either")
    entered = []
    for core in (first, second):
        try:
            core.enter_flow("twice", name)
        except VarnCoreError as error:
            assert error.code in ("VARN-E030", "VARN-E040"), error
            continue
        entered.append(core)
        core.execute(request(1), run(1))
    assert len(entered) == 1 and run.runs == {1: 1}
    entered[0].exit_flow("completed")
