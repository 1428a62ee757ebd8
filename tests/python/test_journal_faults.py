"""What a program sees when its journal fails: a full disk under an SQLite
journal, a PostgreSQL server restarted, killed or frozen under a running
flow (each on a server of the test's own), the core's warnings in Python's
logging, and connection URLs whose password holds "@"."""
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from journal_faults import own_postgres, small_disk  # noqa: E402

from varn_core import VarnCore, VarnCoreError  # noqa: E402


class Effect:
    """Counts its calls and the idempotency keys it was given."""

    def __init__(self, before=None):
        self.calls = 0
        self.before = before

    def __call__(self, attempt):
        self.calls += 1
        if self.before:
            self.before()
        return {"status": "ok", "payload": {"n": self.calls}}


def request(n):
    return {"v": 1, "target": "svc", "op": "POST /x", "idempotent": True, "args_hash": str(n)}


def step(core, n, effect):
    key = core.recorded_idempotency_key(f"svc#{n}") or f"key-{n}-{uuid.uuid4().hex[:6]}"
    return key, core.execute(request(n), effect, key)


def messages(caplog, text):
    return [r for r in caplog.records if r.getMessage().startswith(text)]


@pytest.fixture(scope="module")
def server():
    with own_postgres() as pg:
        yield pg


def postgres_core(url):
    core = VarnCore()
    core.configure({"journal": url})
    return core


def test_full_disk_under_sqlite(tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="varn_core")
    with small_disk(tmp_path / "disk", "4m") as disk:
        journal = os.path.join(disk.path, "journal.db")
        core = VarnCore(journal_path=journal)
        core.enter_flow("disk", "a")
        effects = {n: Effect() for n in (1, 3)}
        effects[2] = Effect(before=disk.fill)  # the disk fills while step 2 runs
        keys = {}
        for n in (1, 2):
            keys[n], outcome = step(core, n, effects[n])
            assert outcome["result"] == "ok" and outcome["replayed"] is False
        # Step 2 ran and says so; its end is not journaled, and the program is told.
        [warned] = messages(caplog, "record_step failed; step not journaled")
        assert warned.name == "varn_core.flow" and warned.levelno == logging.WARNING
        assert warned.varn_fields["seq"] == 2 and "full" in warned.varn_fields["error"]
        assert warned.getMessage().startswith("record_step failed; step not journaled (error=journal storage error")
        # Step 3 cannot write its running record: not run.
        _, outcome = step(core, 3, effects[3])
        assert outcome["result"] == "error" and effects[3].calls == 0
        assert outcome["error"]["code"] == "VARN-E040"
        assert outcome["error"]["message"].startswith("flow disk#a# could not journal step 3 before running it, so its"
                                                      " effect was not run: journal storage error: ")
        assert messages(caplog, "record_step failed; step not run")
        # A value step that cannot be journaled gives the live value, with a warning.
        assert core.journal_random("r", b"live") == b"live"
        assert len(messages(caplog, "record_step failed; step not journaled")) == 2

        # Space again, and a resume: step 1 replays, step 2 runs again with
        # its recorded key, step 3 runs for the first time.
        disk.free()
        del core
        core = VarnCore(journal_path=journal)
        core.enter_flow("disk", "a")
        again = {n: Effect() for n in (1, 2, 3)}
        for n in (1, 2, 3):
            key, outcome = step(core, n, again[n])
            assert outcome["result"] == "ok"
            assert outcome["replayed"] is (n == 1)
            if n == 2:
                assert key == keys[2]
        assert [again[n].calls for n in (1, 2, 3)] == [0, 1, 1]
        core.exit_flow("completed")
        assert [s["status"] for s in core.steps_for_flow("disk#a#")] == ["ok"] * 4


def test_core_warnings_print_by_default_and_reach_logging_from_other_threads(tmp_path):
    # No logging setup: logging's last resort prints to stderr. The warnings
    # of the lease heartbeat come from its own thread, with no call of the
    # module after them: the exit drains them.
    with own_postgres() as pg:
        script = textwrap.dedent(f"""
            import sys, time
            from varn_core import VarnCore
            core = VarnCore()
            core.configure({{"journal": {pg.url!r}}})
            core.enter_flow("beat", "a", lease_ms=400)
            print("entered", flush=True)
            sys.stdin.readline()
            time.sleep(1.5)
        """)
        child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert child.stdout.readline().strip() == "entered"
        pg.stop()
        out, err = child.communicate("go\n", timeout=60)
        assert child.returncode == 0, err
        assert "lease heartbeat renewal failed (error=journal storage error: " in err
        assert pg.password not in err


def test_postgres_restart_between_steps_loses_nothing(server):
    core = postgres_core(server.url)
    info = core.enter_flow("restart", uuid.uuid4().hex)
    effect = Effect()
    for n in (1, 2, 3):
        assert step(core, n, effect)[1]["result"] == "ok"
    server.restart()
    # Every connection of the pool broke: the first operation on each
    # reconnects and runs again instead of failing.
    for _ in range(3):
        assert len(core.steps_for_flow(info["flow_id"])) == 4
    for n in (4, 5, 6):
        _, outcome = step(core, n, effect)
        assert outcome["result"] == "ok", outcome
    core.exit_flow("completed")
    history = core.steps_for_flow(info["flow_id"])
    assert [(s["step_key"], s["status"]) for s in history[1:]] == [(f"svc#{n}", "ok") for n in range(1, 7)]


def test_postgres_killed_refuses_steps_until_it_is_back(server, caplog):
    caplog.set_level(logging.WARNING, logger="varn_core")
    core = postgres_core(server.url)
    info = core.enter_flow("killed", uuid.uuid4().hex, lease_ms=30_000)
    effect = Effect()
    assert step(core, 1, effect)[1]["result"] == "ok"
    server.stop()
    try:
        for n in (2, 3):
            _, outcome = step(core, n, effect)
            assert outcome["result"] == "error", outcome
            assert outcome["error"]["code"] == "VARN-E040"
            # Its record cannot be read: not run, and the number stays free.
            assert "could not read the record of step 2, so the step was not run" in outcome["error"]["message"]
            assert server.password not in outcome["error"]["message"]
        assert effect.calls == 1
        assert len(messages(caplog, "step_at failed; step not run")) == 2
    finally:
        server.start()
    _, outcome = step(core, 4, effect)
    assert outcome["result"] == "ok" and effect.calls == 2
    core.exit_flow("completed")
    assert [s["status"] for s in core.steps_for_flow(info["flow_id"])] == ["ok", "ok", "ok"]


def test_postgres_frozen_holds_a_step_no_longer_than_the_lease(server):
    core = postgres_core(server.url)
    core.enter_flow("frozen", uuid.uuid4().hex, lease_ms=2000)
    effect = Effect()
    assert step(core, 1, effect)[1]["result"] == "ok"
    server.freeze()
    watchdog = threading.Timer(30, server.thaw)  # a step that never gives up fails the test, not the run
    watchdog.start()
    try:
        started = time.monotonic()
        _, outcome = step(core, 2, effect)
        took = time.monotonic() - started
    finally:
        server.thaw()
        watchdog.cancel()
    assert outcome["result"] == "error" and effect.calls == 1, outcome
    assert outcome["error"]["code"] in ("VARN-E030", "VARN-E040"), outcome
    # The peek waits up to one lease, the step's own journal calls up to one
    # more each: well under the watchdog's 30 s.
    assert took < 15, took
    deadline = time.monotonic() + 60
    while True:  # the heartbeat renews the lease again
        _, outcome = step(core, 3, effect)
        if outcome["result"] == "ok":
            break
        assert time.monotonic() < deadline, outcome
        time.sleep(0.2)
    core.exit_flow("completed")


@pytest.mark.parametrize("password", ["Qz7@kX9@wV4", "Jm2@Rt8"])
def test_passwords_holding_at_signs_connect_and_never_show(server, password):
    role = "r" + uuid.uuid4().hex[:8]
    server.psql(f"CREATE ROLE {role} LOGIN PASSWORD '{password}'")
    server.psql(f"CREATE DATABASE {role} OWNER {role}")
    host = f"127.0.0.1:{server.port}/{role}"
    core = postgres_core(f"postgres://{role}:{password}@{host}")
    core.enter_flow("at", "a")
    assert step(core, 1, Effect())[1]["result"] == "ok"
    core.exit_flow("completed")

    wrong = password.replace("@", "@Yy5@", 1)
    with pytest.raises(VarnCoreError) as refused:
        postgres_core(f"postgres://{role}:{wrong}@{host}")
    text = str(refused.value)
    assert refused.value.code == "VARN-E040"
    assert f"postgres://***@{host}" in text and "password authentication failed" in text, text
    for secret in (password, wrong):
        for part in secret.split("@"):
            assert part not in text, (part, text)


def test_colliding_flow_ids_are_refused(tmp_path):
    core = VarnCore(journal_path=str(tmp_path / "j.db"))
    core.enter_flow("charge#card", "42")
    core.execute(request(1), Effect())
    core.exit_flow("completed")
    with pytest.raises(VarnCoreError) as refused:
        core.enter_flow("charge", "card#42")
    assert refused.value.code == "VARN-E040"
    assert refused.value.message.startswith('flow id charge#card#42# already belongs to entry point "charge#card"')
    assert core.flows_by_entrypoint("charge") == []


@pytest.mark.parametrize("data, name", [("ab", "str"), (1.5, "float"), (5, "int")])
def test_journal_random_wrong_type_names_its_parameter(tmp_path, data, name):
    core = VarnCore(journal_path=str(tmp_path / "j.db"))
    core.enter_flow("main", "h")
    with pytest.raises(TypeError) as refused:
        core.journal_random("r", data)
    assert str(refused.value) == f"journal_random() argument 'data' must be bytes, not {name}"
