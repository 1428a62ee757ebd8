"""Kill-and-resume durability of flows driven from Python, on an SQLite file
and on PostgreSQL: every run of a flow is a fresh interpreter
(flow_worker.py), killed by the driver at a random time or by itself at a
chosen point, and resumed until the flow completes. The ledger the workers
append to and the journal's history must then agree that nothing recorded
ran again, that an interrupted step ran again only with its first key, and
that replays gave the recorded values.

VARN_DURABILITY_RUNS sets the number of random flows per backend (default
sized for CI); VARN_DURABILITY_SEED fixes the seed (printed either way).
"""
import concurrent.futures
import contextlib
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time
import uuid
from collections import defaultdict
from pathlib import Path

import pytest

from varn_core import VarnCore

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from journal_faults import own_postgres, postgres_url, small_disk, tool_env  # noqa: E402

WORKER = Path(__file__).with_name("flow_worker.py")
# Long enough for a loaded machine to renew in time (a renewal comes every
# half lease): a holder that misses its renewal loses its own flow to no one.
LEASE_MS = 1000
KILL_POINTS = ("before-effect", "in-effect", "after-call", "before-value", "after-value")
RUNS = int(os.environ.get("VARN_DURABILITY_RUNS", "200"))
SEED = int(os.environ.get("VARN_DURABILITY_SEED", str(random.SystemRandom().randrange(1 << 32))))


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request, tmp_path):
    journal = str(tmp_path / "journal.db") if request.param == "sqlite" else postgres_url()
    return Backend(request.param, journal, tmp_path)


class Backend:
    def __init__(self, name, journal, directory):
        self.name = name
        self.journal = journal
        self.directory = directory
        self._core = None

    @property
    def core(self):
        """A handle for history reads."""
        if self._core is None:
            if self.name == "sqlite":
                self._core = VarnCore(journal_path=self.journal)
            else:
                self._core = VarnCore()
                self._core.configure({"journal": self.journal})
        return self._core

    def new_flow(self, plan):
        return Flow(self, f"dur-{uuid.uuid4().hex[:12]}", plan)


class Flow:
    def __init__(self, backend, entrypoint, plan):
        self.backend = backend
        self.entrypoint = entrypoint
        self.flow_id = f"{entrypoint}#args#"
        self.plan = plan
        self.ledger = backend.directory / f"{entrypoint}.ledger"
        self.kills = []  # (pid, how)

    def command(self, *extra):
        return [sys.executable, str(WORKER), "--journal", self.backend.journal, "--entrypoint", self.entrypoint,
                "--plan", self.plan, "--ledger", str(self.ledger), "--lease-ms", str(LEASE_MS), *extra]

    def start(self, *extra):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        env.pop("VARN_EVENTS", None)
        return subprocess.Popen(self.command(*extra), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def run(self, *extra, kill_after=None, timeout=60):
        """One worker to its end; SIGKILL from here after `kill_after` s."""
        worker = self.start(*extra)
        if kill_after is not None:
            try:
                worker.wait(timeout=kill_after)
            except subprocess.TimeoutExpired:
                worker.send_signal(signal.SIGKILL)
                self.kills.append((worker.pid, "driver"))
        out, err = worker.communicate(timeout=timeout)
        if worker.returncode == -signal.SIGKILL and "--kill" in extra:
            self.kills.append((worker.pid, "self"))
        return worker.returncode, out, err

    def events(self):
        if not self.ledger.exists():
            return []
        return [json.loads(line) for line in self.ledger.read_text().splitlines()]

    def history(self):
        return self.backend.core.steps_for_flow(self.flow_id)

    def status(self):
        rows = self.backend.core.flows_by_entrypoint(self.entrypoint)
        assert len(rows) == 1
        return rows[0]["status"]


def random_plan(rng):
    plan = [rng.choice("sa") for _ in range(3)] + [rng.choice("satr") for _ in range(rng.randint(2, 5))]
    rng.shuffle(plan)
    return "".join(plan)


def drive_random_flow(backend, rng):
    """Up to two kills (self-kills at chosen points or driver kills at a
    random time), then a run left alone, which must complete the flow."""
    flow = backend.new_flow(random_plan(rng))
    for _ in range(rng.randint(0, 2)):
        if rng.random() < 0.6:
            step = rng.randint(1, len(flow.plan))
            call = flow.plan[step - 1] in "sa"
            point = rng.choice(KILL_POINTS[:3] if call else KILL_POINTS[3:])
            code, out, err = flow.run("--kill", f"{step}:{point}")
            # A step already recorded replays: the kill point may be passed by.
            assert code in (0, -signal.SIGKILL), (code, out, err)
            if code == 0:
                break
        else:
            code, out, err = flow.run(kill_after=rng.uniform(0.05, 0.8))
            assert code in (0, -signal.SIGKILL), (code, out, err)
            if code == 0:
                break
    else:
        code, out, err = flow.run()
        assert code == 0, (code, out, err)
    return flow


def check_flow(flow, extra_runs=None):
    """The invariants of one completed flow against its ledger and history.
    `extra_runs`: reruns allowed beyond one per kill inside a step."""
    events = flow.events()
    history = flow.history()
    assert flow.status() == "completed"
    marker, steps = history[0], history[1:]
    assert marker["step_key"] == "flow:attempt"
    # Entries that counted (a driver's kill may land after the flow
    # completed: the next run then only replays it).
    entered = sum(1 for e in events if e["ev"] == "entered" and e["status"] != "completed")
    assert entered <= marker["attempt"] <= 3, (flow.kills, events, marker)

    # Steps a run was told it could not journal (the effect ran, its end was
    # not recorded): a later run may run them again, with their key, and one
    # the run went on past stays `running` in the completed flow.
    unjournaled = defaultdict(set)
    for event in events:
        if event["ev"] == "journal-warning" and event["message"].startswith("record_step failed; step not journaled"):
            unjournaled[event["seq"]].add(event["pid"])
    assert len(steps) == len(flow.plan), steps
    assert all(s["status"] == "ok" or (s["status"] == "running" and step in unjournaled)
               for step, s in enumerate(steps, start=1)), (steps, unjournaled)

    done = defaultdict(list)
    execs = defaultdict(list)
    durable_at = {}
    for index, event in enumerate(events):
        if event["ev"] == "exec":
            step = event["step"]
            assert step not in durable_at, f"step {step} executed after a durable done line: {event}"
            execs[step].append(event)
        elif event["ev"] == "done":
            done[event["step"]].append(event)
            if event["pid"] not in unjournaled[event["step"]]:
                durable_at.setdefault(event["step"], index)
        else:
            assert event["ev"] in ("entered", "completed", "refused", "step-error", "exit-refused",
                                   "journal-warning"), event

    # Which step each killed worker was inside of: its last exec line with
    # no done line of its own after it.
    killed_inside = defaultdict(int, extra_runs or {})
    killed_pids = {pid for pid, _ in flow.kills}
    for pid in killed_pids:
        mine = [e for e in events if e["pid"] == pid and e["ev"] in ("exec", "done")]
        if mine and mine[-1]["ev"] == "exec":
            killed_inside[mine[-1]["step"]] += 1

    for step, letter in enumerate(flow.plan, start=1):
        row = steps[step - 1]
        assert done[step], f"step {step} never finished"
        values = {json.dumps(d["value"], sort_keys=True) for d in done[step]}
        assert len(values) == 1, f"step {step} gave different values: {done[step]}"
        if letter in "sa":
            assert row["kind"] == "effect" and row["step_key"] == f"svc#{step}"
            runs = execs[step]
            assert 1 <= len(runs) <= 1 + killed_inside[step] + len(unjournaled[step]), (step, runs, flow.kills)
            assert len({r["key"] for r in runs}) == 1, f"step {step} ran with several keys: {runs}"
            assert row["payload"] == done[step][0]["value"] or row["status"] == "running"
            # Replayed exactly in the runs that did not execute it; a run
            # that did execute it used the step's one key.
            for d in done[step]:
                ran_here = any(r["pid"] == d["pid"] for r in runs)
                assert d["replayed"] is (not ran_here), (step, d, runs)
                if ran_here:
                    assert d["key"] == runs[0]["key"]
        else:
            assert not execs[step]
            assert row["kind"] == ("time" if letter == "t" else "random")
            if letter == "t":
                assert row["payload"] == done[step][0]["value"]
    return events


def test_random_kills_and_resumes(backend):
    print(f"durability seed {SEED} ({backend.name}, {RUNS} flows)")
    rng = random.Random(f"{SEED}-{backend.name}")
    seeds = [rng.randrange(1 << 32) for _ in range(RUNS)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        flows = list(pool.map(lambda s: drive_random_flow(backend, random.Random(s)), seeds))
    for flow in flows:
        check_flow(flow)
    assert sum(len(f.kills) for f in flows) >= RUNS // 4  # the kills really happened


@pytest.mark.parametrize("point, step", [("before-effect", 2), ("in-effect", 2), ("after-call", 3),
                                         ("before-value", 4), ("after-value", 4)])
def test_kill_at_each_point_then_resume(backend, point, step):
    flow = backend.new_flow("sastra")
    code, _, err = flow.run("--kill", f"{step}:{point}")
    assert code == -signal.SIGKILL, err
    code, out, err = flow.run()
    assert code == 0, (out, err)
    events = check_flow(flow)
    runs = [e for e in events if e["ev"] == "exec" and e["step"] == step]
    if point == "in-effect" or point == "after-call":
        # The interrupted step ran again with its first key (after-call: the
        # terminal record was written, so it replays instead).
        assert len(runs) == (2 if point == "in-effect" else 1)


def test_three_kills_make_the_flow_dead(backend):
    flow = backend.new_flow("ss")
    for _ in range(3):
        code, _, err = flow.run("--kill", "1:in-effect")
        assert code == -signal.SIGKILL, err
    execs = len([e for e in flow.events() if e["ev"] == "exec"])
    code, out, _ = flow.run()
    assert code == 11
    assert json.loads(out.splitlines()[-1])["message"] == (
        f"flow {flow.flow_id} exceeded its 3 attempt cap; marked dead (VARN-E032)")
    code, out, _ = flow.run()
    assert code == 11
    assert json.loads(out.splitlines()[-1])["message"] == f"flow {flow.flow_id} is dead; refusing to resume (VARN-E032)"
    assert len([e for e in flow.events() if e["ev"] == "exec"]) == execs == 3
    assert flow.status() == "dead"


def race(flow, racers=8):
    """Racers released at once, each entering once; the winner holds the
    flow until every loser is done, so no late racer finds it completed."""
    tag = uuid.uuid4().hex[:6]
    go = flow.backend.directory / f"{flow.entrypoint}-{tag}.go"
    hold = flow.backend.directory / f"{flow.entrypoint}-{tag}.hold"
    workers = [flow.start("--once", "--go-file", str(go), "--hold-file", str(hold)) for _ in range(racers)]
    ready = [go.with_name(f"{go.name}.ready-{w.pid}") for w in workers]
    deadline = time.monotonic() + 60
    while not all(path.exists() for path in ready):  # every interpreter is up and waiting
        assert time.monotonic() < deadline and all(w.poll() is None for w in workers), "a racer never got ready"
        time.sleep(0.005)
    go.touch()
    deadline = time.monotonic() + 60
    while sum(w.poll() is not None for w in workers) < racers - 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    hold.touch()
    return [(w.pid, w.wait(timeout=60), w.communicate()) for w in workers]


def test_racing_resumers(backend):
    for round_ in range(10):
        flow = backend.new_flow("sas")
        if round_ % 2:  # one earlier, interrupted entry
            code, _, err = flow.run("--kill", "2:in-effect")
            assert code == -signal.SIGKILL, err
            time.sleep(LEASE_MS / 1000 + 0.1)
        results = race(flow)
        codes = sorted(code for _, code, _ in results)
        assert codes == [0] + [10] * 7, results
        winner = next(pid for pid, code, _ in results if code == 0)
        before = {e["pid"] for e in flow.events() if e["ev"] == "exec"} - {winner}
        assert before <= {pid for pid, _ in flow.kills}
        check_flow(flow)


def test_losing_racer_past_the_cap_marks_the_winners_flow_dead(backend):
    flow = backend.new_flow("ss")
    for _ in range(2):
        code, _, _ = flow.run("--kill", "1:in-effect")
        assert code == -signal.SIGKILL
    hold = flow.backend.directory / f"{flow.entrypoint}.hold"
    winner = flow.start("--hold-file", str(hold))
    deadline = time.monotonic() + 30
    while not any(e["ev"] == "entered" and e["pid"] == winner.pid for e in flow.events()):
        assert time.monotonic() < deadline
        time.sleep(0.01)
    code, out, _ = flow.run("--once")
    assert code == 11 and "exceeded its 3 attempt cap; marked dead" in out
    assert flow.status() == "dead"
    hold.touch()
    winner.wait(timeout=60)


def wait_for_event(flow, predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        for event in flow.events():
            if predicate(event):
                return event
        assert time.monotonic() < deadline, "the worker never got there"
        time.sleep(0.005)


def test_heartbeat_keeps_a_long_step_leased(backend):
    flow = backend.new_flow("sss")
    go = flow.backend.directory / f"{flow.entrypoint}.go"
    racer = flow.start("--once", "--go-file", str(go))  # up and waiting before the step begins
    runner = flow.start("--slow-step", "2", "--slow-ms", str(3 * LEASE_MS))
    wait_for_event(flow, lambda e: e["ev"] == "exec" and e["step"] == 2)
    time.sleep(LEASE_MS / 1000)  # past the first lease: only renewals keep it
    go.touch()
    out, _ = racer.communicate(timeout=60)
    assert racer.returncode == 10 and "leased by another holder; not resuming" in out
    assert runner.wait(timeout=60) == 0
    assert not [e for e in flow.events() if e["pid"] == racer.pid and e["ev"] != "refused"]
    check_flow(flow)


def test_frozen_runner_loses_the_flow_to_a_racer(backend):
    flow = backend.new_flow("ssss")
    old = flow.start("--slow-step", "2", "--slow-ms", "200")
    running = wait_for_event(flow, lambda e: e["ev"] == "exec" and e["step"] == 2)
    os.kill(old.pid, signal.SIGSTOP)
    try:
        hold = flow.backend.directory / f"{flow.entrypoint}.hold"
        # The racer enters as soon as the frozen runner's lease has lapsed,
        # and stops before step 3, so the flow is still under way when the
        # old runner wakes.
        racer = flow.start("--hold-file", str(hold), "--hold-step", "3")
        wait_for_event(flow, lambda e: e["ev"] == "done" and e["step"] == 2 and e["pid"] == racer.pid)
    finally:
        os.kill(old.pid, signal.SIGCONT)
    assert old.wait(timeout=60) == 12
    events = flow.events()
    # The old runner's step 2, whose effect was past its lease check when it
    # froze, is not recorded: the racer's record of it stands.
    refused = [e for e in events if e["pid"] == old.pid and e["ev"] == "step-error"]
    assert [(e["step"], e["error"]["code"], e["attempts"]) for e in refused] == [(2, "VARN-E030", 1)], refused
    assert "another holder took the flow over while the effect ran" in refused[0]["error"]["message"]
    exit_refused = [e for e in events if e["pid"] == old.pid and e["ev"] == "exit-refused"]
    assert exit_refused and exit_refused[0]["code"] == "VARN-E030"
    # The old runner executed nothing after that effect; the racer reran
    # step 2 with the recorded key.
    old_execs = [e for e in events if e["pid"] == old.pid and e["ev"] == "exec"]
    assert [e["step"] for e in old_execs] == [1, 2]
    step2 = [e for e in events if e["ev"] == "exec" and e["step"] == 2]
    assert len(step2) == 2 and {e["key"] for e in step2} == {running["key"]}
    assert flow.status() == "running"
    hold.touch()
    assert racer.wait(timeout=60) == 0
    check_flow(flow, extra_runs={2: 1})
    racer_done = [e for e in flow.events() if e["ev"] == "done" and e["step"] == 2 and e["pid"] == racer.pid]
    assert flow.history()[2]["payload"] == racer_done[0]["value"]


class HeldLock:
    """Another program that holds the steps table past the journal's
    deadline: an SQLite write transaction longer than the busy timeout, or a
    PostgreSQL lock that also stops reads, longer than the lease's wait. Its
    connection is made before the flows start, so the lock lands while they
    run."""

    def __init__(self, backend):
        self.backend = backend
        if backend.name == "sqlite":
            self.db = sqlite3.connect(backend.journal, isolation_level=None)
        else:
            self.session = subprocess.Popen(["psql", backend.journal, "-qAtX", "-v", "ON_ERROR_STOP=1"],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=tool_env())
            self.session.stdin.write("SELECT 'up';\n")
            self.session.stdin.flush()
            assert self.session.stdout.readline().strip() == "up"

    def hold(self, seconds):
        if self.backend.name == "sqlite":
            self.db.execute("BEGIN IMMEDIATE")
            self.db.execute("DELETE FROM cache WHERE 0")
            time.sleep(seconds)
            self.db.execute("COMMIT")
            self.db.close()
            return
        self.session.stdin.write("BEGIN;\nLOCK TABLE steps IN ACCESS EXCLUSIVE MODE;\nSELECT 'held';\n")
        self.session.stdin.flush()
        assert self.session.stdout.readline().strip() == "held"
        time.sleep(seconds)
        self.session.communicate("COMMIT;\n", timeout=60)


FAULTS = ["full-disk", "killed-server", "restarted-server", "sqlite-lock", "postgres-lock", "sqlite-frozen-holder",
          "postgres-frozen-holder"]


@pytest.mark.parametrize("fault", FAULTS)
def test_journal_fault_in_the_middle_of_flows_then_resume(fault, tmp_path):
    """Flows running while the journal's disk fills up (SQLite on a small
    tmpfs), its server is killed or restarted (a PostgreSQL server of the
    test's own), another program holds the steps table past the journal's
    deadline, or a holder is frozen past its lease while another process
    takes its flow over; then resumed once the journal is back: no step that
    a run was told is durable runs again, and a step that runs again does so
    with its recorded key."""
    with contextlib.ExitStack() as stack:
        if fault == "full-disk" or fault.startswith("sqlite"):
            if fault == "full-disk":
                disk = stack.enter_context(small_disk(tmp_path / "disk", "8m"))
                backend = Backend("sqlite", os.path.join(disk.path, "journal.db"), tmp_path)
            else:
                backend = Backend("sqlite", str(tmp_path / "journal.db"), tmp_path)
        else:
            server = stack.enter_context(own_postgres())
            backend = Backend("postgres", server.url, tmp_path)
        flows = [backend.new_flow("sasassas") for _ in range(6)]
        if fault.endswith("-lock"):
            backend.core.flows_by_entrypoint("-")  # the journal's tables exist before the lock's connection
            lock = HeldLock(backend)
        # Slower flows where the fault takes longer to land, so that none has
        # ended by then.
        workers = [flow.start("--pause-ms", "80" if fault in ("full-disk", "killed-server") else "250")
                   for flow in flows]
        for flow in flows:  # every flow is under way
            wait_for_event(flow, lambda e: e["ev"] == "exec", timeout=60)
        frozen_inside = {}
        if fault == "full-disk":
            disk.fill()
            time.sleep(1.0)
            disk.free()
        elif fault == "killed-server":
            server.stop()
            time.sleep(1.0)
            server.start()
        elif fault == "restarted-server":
            server.restart()
            # The restart landed while flows ran. The pool reconnects and
            # runs a cut statement once more, so no run need be told of it.
            assert any(worker.poll() is None for worker in workers), "every flow ended before the restart"
        elif fault.endswith("-lock"):
            # Past the busy timeout (SQLite), past three waits of a lease (the
            # idempotency-key peek, the step's head and, once that failed, its
            # separate read, PostgreSQL).
            lock.hold(6.0 if backend.name == "sqlite" else 4.5)
        else:
            # Every holder frozen (its heartbeat too) past its lease, each
            # between two steps (a holder frozen inside an SQLite write would
            # keep the whole file locked); a second process takes each flow
            # over and completes it meanwhile.
            for flow, worker in zip(flows, workers):
                seen = len(flow.events())
                deadline = time.monotonic() + 30
                while True:
                    events = flow.events()
                    if len(events) > seen and events[-1]["ev"] == "done":
                        break
                    assert time.monotonic() < deadline and worker.poll() is None, "the holder ended first"
                    time.sleep(0.002)
                os.kill(worker.pid, signal.SIGSTOP)
            try:
                time.sleep(3 * LEASE_MS / 1000)
                for flow in flows:
                    mine = [e for e in flow.events() if e["ev"] in ("exec", "done")]
                    if mine and mine[-1]["ev"] == "exec":
                        frozen_inside[flow.flow_id] = {mine[-1]["step"]: 1}
                # (Under SQLite a holder frozen inside a write keeps the file
                # locked: its taker may then lose its own lease or be refused.)
                takers = [flow.start() for flow in flows]
                for taker in takers:
                    out, err = taker.communicate(timeout=120)
                    assert taker.returncode in (0, 1, 12, 13), (taker.returncode, out, err)
            finally:
                for worker in workers:
                    os.kill(worker.pid, signal.SIGCONT)
        first = [worker.wait(timeout=120) for worker in workers]
        for worker in workers:
            worker.communicate()
        if fault != "restarted-server":
            assert any(code != 0 for code in first), first  # the fault hit
        if "frozen" in fault:  # every woken holder was refused
            assert all(code in (1, 12) for code in first), first
        for flow in flows:
            for _ in range(3):
                if any(e["ev"] == "completed" for e in flow.events()):
                    break
                code, out, err = flow.run()
                assert code in (0, 12, 13), (code, out, err)
            check_flow(flow, extra_runs=frozen_inside.get(flow.flow_id))
        told = [e for f in flows for e in f.events() if e["ev"] in ("journal-warning", "step-error")]
        assert told or fault == "restarted-server", "no run was told of the fault"
        if "frozen" in fault:
            # Each woken holder wrote nothing over the flow another process
            # completed: every recorded value is the one the taker saw.
            for flow in flows:
                history = flow.history()[1:]
                for step, row in enumerate(history, start=1):
                    done = [e for e in flow.events() if e["ev"] == "done" and e["step"] == step]
                    if flow.plan[step - 1] in "sa":
                        assert row["payload"] == done[-1]["value"], (step, row, done)
