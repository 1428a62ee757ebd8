"""VarnCore as Python code sees it: its surface, construction, configure,
execute with the synchronous effect bridge, the read-only methods and the
interpreter lock during a call."""
import gc
import inspect
import sqlite3
import threading
import time
import weakref

import pytest

import varn_core
from varn_core import VarnCore, VarnCoreError

REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True, "args_hash": "h"}


@pytest.fixture(autouse=True)
def _in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VARN_EVENTS", raising=False)


def ok(payload):
    return lambda attempt: {"status": "ok", "payload": payload}


def core_error(call):
    with pytest.raises(VarnCoreError) as caught:
        call()
    return caught.value


# ---------------------------------------------------------------------------
# Surface


def test_module_members_and_final_class():
    assert varn_core.__all__ == ["VarnCore", "VarnCoreError"]
    with pytest.raises(TypeError):
        class Sub(VarnCore):
            pass
    core = VarnCore()
    with pytest.raises(AttributeError):
        core.extra = 1
    with pytest.raises(AttributeError):
        core.persistent = True
    with pytest.raises(TypeError):
        weakref.ref(core)
    assert not hasattr(core, "__dict__")


def test_text_signatures():
    assert str(inspect.signature(VarnCore)) == "(paused=False, journal_path=None)"
    assert VarnCore.execute.__text_signature__ == "($self, request, effect, idempotency_key=None)"
    assert VarnCore.resolve_target.__text_signature__ == "($self, method, host, scheme=None, port=None, path=None)"
    assert VarnCore.known_llm_hosts.__text_signature__ == "()"
    assert VarnCore.persistent.__doc__.startswith("Whether a persistent journal is attached.")


def test_known_llm_hosts_on_the_class():
    hosts = VarnCore.known_llm_hosts()
    assert len(hosts) == 4
    assert all(isinstance(row, tuple) and len(row) == 2 for row in hosts)
    assert [provider for _, provider in hosts[2:]] == ["google-genai", "google-genai"]


@pytest.mark.parametrize("call, error", [
    (lambda c: VarnCore(paused=1), TypeError),
    (lambda c: VarnCore(1), TypeError),
    (lambda c: VarnCore(journal_path=3), TypeError),
    (lambda c: VarnCore(False, None, 1), TypeError),
    (lambda c: VarnCore(bogus=1), TypeError),
    (lambda c: c.execute(), TypeError),
    (lambda c: c.execute(REQUEST), TypeError),
    (lambda c: c.execute(REQUEST, ok(1), idempotency_key=3), TypeError),
    (lambda c: c.execute(REQUEST, ok(1), request=REQUEST), TypeError),
    (lambda c: c.configure(), TypeError),
    (lambda c: c.advance_clock(-1), OverflowError),
    (lambda c: c.advance_clock(2 ** 64), OverflowError),
    (lambda c: c.advance_clock("1"), TypeError),
    (lambda c: c.resolve_target("GET", "h", port=70000), OverflowError),
    (lambda c: c.resolve_target("GET", "h", port="80"), TypeError),
    (lambda c: c.resolve_target("GET"), TypeError),
    (lambda c: c.layer("t"), TypeError),
    (lambda c: c.steps_for_flow(1), TypeError),
    (lambda c: c.flows_by_entrypoint(entry="x"), TypeError),
])
def test_bad_calls_raise_the_interpreters_errors_before_any_work(call, error):
    core = VarnCore()
    with pytest.raises(error) as caught:
        call(core)
    assert not isinstance(caught.value, VarnCoreError)
    assert core.execute(REQUEST, ok(1))["trace_id"] == "t-000001"  # no call was counted


def test_core_error_arguments_and_attributes():
    error = core_error(lambda: VarnCore().advance_clock(1))
    assert error.args == ("VARN-E040: advance_clock requires a paused=True handle (harness only); "
                          "this handle runs on the real clock",)
    assert error.code == "VARN-E040"
    assert len(error.code) == 9
    assert error.message.startswith("advance_clock requires")


# ---------------------------------------------------------------------------
# Construction


def test_journal_path_creates_parents_and_empty_means_none(tmp_path):
    assert VarnCore(journal_path="").persistent is False
    core = VarnCore(journal_path=str(tmp_path / "a" / "b" / "journal.db"))
    assert core.persistent is True
    assert (tmp_path / "a" / "b" / "journal.db").exists()

    (tmp_path / "file").write_text("x")
    error = core_error(lambda: VarnCore(journal_path=str(tmp_path / "file" / "journal.db")))
    assert error.code == "VARN-E040"
    assert error.message.startswith("journal dir " + str(tmp_path / "file") + ": ")

    (tmp_path / "garbage.db").write_bytes(b"not a database" * 100)
    error = core_error(lambda: VarnCore(journal_path=str(tmp_path / "garbage.db")))
    assert error.message.startswith("journal open " + str(tmp_path / "garbage.db") + ": ")


# ---------------------------------------------------------------------------
# configure and the object reader


@pytest.mark.parametrize("policy, message", [
    ({"x"}, "policy invalid at [0]: "),
    ({"bogus": 1}, "policy invalid at "),
    ({"target": {"api": {"timeout": object()}}}, "policy not decodable: unsupported type object"),
    ({"target": {1: {}}}, "policy not decodable: unexpected type: 'int' object is not a str"),
    ({"target": {"api": {"timeout": b"1s"}}},
     "policy not decodable: invalid type: byte array, expected any valid JSON value"),
    ({"target": {"api": {"retry": {"attempts": 2 ** 64}}}}, "policy not decodable: JSON number out of range"),
])
def test_configure_refusals_change_nothing(policy, message):
    core = VarnCore()
    core.configure({"target": {"api": {"timeout": "120s"}}})
    error = core_error(lambda: core.configure(policy))
    assert error.code == "VARN-E001"
    assert error.message.startswith(message), error.message
    assert core.layer("api", "timeout") == "120s"


def test_configure_reads_sets_tuples_and_custom_mappings():
    import collections.abc

    class Policy(collections.abc.Mapping):
        def __init__(self, d): self.d = d
        def __getitem__(self, k): return self.d[k]
        def __iter__(self): return iter(self.d)
        def __len__(self): return len(self.d)

    core = VarnCore()
    core.configure(Policy({"target": {"api": {"retry": {"attempts": 2, "on": {"5xx"}},
                                              "breaker": {"failures": 3, "cooldown": "1s"}}}}))
    assert core.layer("api", "retry") == {"attempts": 2, "on": ["5xx"]}
    assert core.layer("api", "nothing") is None
    assert core.resolve_target("", "api") == "api"


# ---------------------------------------------------------------------------
# execute


def test_outcome_dicts():
    core = VarnCore()
    out = core.execute(REQUEST, lambda attempt: {"status": "ok", "payload": {"z": 1, "a": [None]}})
    assert list(out) == ["v", "result", "payload", "attempts", "from_cache", "waits_ms", "throttled",
                         "throttle_wait_ms", "breaker", "trace_id"]
    assert list(out["payload"]) == ["a", "z"]
    assert out["trace_id"] == "t-000001" and out["attempts"] == 1 and out["result"] == "ok"

    out = core.execute(REQUEST, lambda attempt: ["ok", None])
    assert "payload" in out and out["payload"] is None and "error" not in out


def test_effect_failures_become_outcomes():
    core = VarnCore()

    def raising(attempt):
        raise ValueError("boom")

    out = core.execute(REQUEST, raising)
    assert "payload" not in out
    assert out["error"] == {"code": "VARN-E015", "class": "other",
                            "message": "GET /x failed (other); error class is not retryable per policy. "
                                       "effect callback raised: ValueError: boom"}

    out = core.execute(REQUEST, lambda attempt: {"payload": 1})
    assert out["error"]["message"].endswith("effect result is not a valid attempt result: missing field `status`")


@pytest.mark.parametrize("request_, message", [
    ("text", "request envelope invalid: invalid type: string \"text\", expected struct Request"),
    ({"v": 1, "target": "t", "op": "o", "idempotent": None},
     "request envelope invalid: invalid type: null, expected a boolean"),
    ({"v": 1, "target": "t", "op": "o", "args_hash": 2 ** 64}, "request envelope not decodable: JSON number out of range"),
    ([1, "t", "o", False, b"h"], "request envelope not decodable: invalid type: byte array, expected any valid JSON value"),
])
def test_bad_envelopes_raise_before_the_effect_runs(request_, message):
    called = []
    error = core_error(lambda: VarnCore().execute(request_, lambda a: called.append(a)))
    assert (error.code, error.message) == ("VARN-E003", message)
    assert called == []


def test_tuple_request_and_missing_idempotent():
    core = VarnCore()
    assert core.execute((1, "api", "GET /", False, "h"), ok(1))["result"] == "ok"
    assert core.execute({"v": 1, "target": "api", "op": "GET /"}, ok(2))["payload"] == 2


def test_nested_execute_runs_one_direct_attempt():
    core = VarnCore()
    seen = {}

    def outer(attempt):
        seen["inner"] = core.execute(REQUEST, lambda a: {"status": "error", "class": "timeout", "message": "slow"})
        return {"status": "ok", "payload": 1}

    out = core.execute(REQUEST, outer)
    inner = seen["inner"]
    assert inner["trace_id"] == "t-nested" and inner["attempts"] == 1 and inner["waits_ms"] == []
    assert inner["breaker"] == "closed" and "replayed" not in inner
    assert inner["error"] == {"code": "VARN-E015", "class": "timeout", "message": "slow"}
    assert out["trace_id"] == "t-000001"  # the nested call took no trace id
    assert core.execute(REQUEST, ok(1))["trace_id"] == "t-000002"


def test_paused_backoff_takes_no_real_time():
    core = VarnCore(paused=True)
    core.configure({"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(10s)"}}}})
    attempts = []

    def flaky(attempt):
        attempts.append(attempt)
        if attempt < 3:
            return {"status": "error", "class": "conn", "message": "refused"}
        return {"status": "ok", "payload": attempt}

    start = time.monotonic()
    out = core.execute(REQUEST, flaky)
    assert time.monotonic() - start < 10  # the two waits would take 20 seconds on the real clock
    assert out["waits_ms"] == [10000, 10000] and out["payload"] == 3 and attempts == [1, 2, 3]
    core.advance_clock(2 ** 64 - 1)  # saturates; the handle stays usable
    assert core.execute(REQUEST, ok(1))["result"] == "ok"


def test_other_threads_run_during_a_real_clock_backoff():
    core = VarnCore()
    core.configure({"target": {"api": {"retry": {"attempts": 2, "schedule": "fixed(300ms)"}}}})
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    marks = []

    def effect(attempt):
        marks.append(counted[0])
        if attempt == 1:
            return {"status": "error", "class": "conn", "message": "refused"}
        return {"status": "ok", "payload": None}

    try:
        out = core.execute(REQUEST, effect)
    finally:
        stop.set()
        counter.join()
    assert out["result"] == "ok" and out["waits_ms"] == [300]
    assert marks[1] - marks[0] > 1000


def test_effects_are_released_after_the_call():
    core = VarnCore()

    class Effect:
        def __call__(self, attempt):
            return {"status": "ok", "payload": attempt}

    effect = Effect()
    ref = weakref.ref(effect)
    core.execute(REQUEST, effect)
    del effect
    gc.collect()
    assert ref() is None


def test_threads_share_one_handle():
    core = VarnCore()
    core.configure({"target": {"api": {"retry": {"attempts": 2, "schedule": "fixed(1ms)"}}}})
    results = []

    def worker():
        for i in range(200):
            results.append(core.execute(REQUEST, ok(i))["result"])

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results.count("ok") == 1600
    assert core.execute(REQUEST, ok(1))["trace_id"] == "t-001601"


def test_flush_events_and_advance_clock_on_a_handle_without_feed():
    core = VarnCore(paused=True)
    assert core.flush_events() is None
    assert core.advance_clock(1500) is None


# ---------------------------------------------------------------------------
# History reads


def test_history_without_a_journal():
    core = VarnCore()
    for call in (lambda: core.flows_by_entrypoint("main"), lambda: core.steps_for_flow("f")):
        error = core_error(call)
        assert error.code == "VARN-E040"
        assert error.message.startswith("Tier 2 durable flows require a native core with a journal")


def test_history_rows_from_a_journal_file(tmp_path):
    path = tmp_path / "journal.db"
    core = VarnCore(journal_path=str(path))
    assert core.flows_by_entrypoint("main") == []
    db = sqlite3.connect(path)
    db.execute("INSERT INTO flows (flow_id, entrypoint, args_hash, code_hash, status, created_at, updated_at)"
               " VALUES ('f2', 'main', 'a2', NULL, 'completed', 20, 21), ('f1', 'main', 'a1', 'c', 'running', 10, 11)")
    db.execute("INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class,"
               " started_at, ended_at) VALUES ('f1', 2, 'k2', 'effect', 1, 'running', NULL, NULL, 5, NULL),"
               " ('f1', 1, 'k1', 'random', 1, 'ok', X'c1', NULL, 3, 4)")
    db.commit()
    db.close()
    flows = core.flows_by_entrypoint("main")
    assert [list(row) for row in flows] == [["args_hash", "code_hash", "created_at", "entrypoint", "flow_id",
                                             "status", "updated_at"]] * 2
    assert [(f["flow_id"], f["code_hash"], f["status"]) for f in flows] == [("f1", "c", "running"),
                                                                            ("f2", None, "completed")]
    steps = core.steps_for_flow("f1")
    assert list(steps[0]) == ["attempt", "ended_at", "kind", "payload", "started_at", "status", "step_key"]
    assert [(s["step_key"], s["ended_at"], s["payload"], s["status"]) for s in steps] == [
        ("k1", 4, None, "ok"), ("k2", None, None, "running")]
    assert core.steps_for_flow("unknown") == []


def test_advance_clock_inside_an_effect_runs_in_place():
    core = VarnCore(paused=True)

    def effect(attempt):
        core.advance_clock(500)  # this thread drives the handle: no wait for its run time
        return {"status": "ok", "payload": attempt}

    assert core.execute(REQUEST, effect)["payload"] == 1


def test_many_calls_leave_memory_flat():
    core = VarnCore()
    core.configure({"target": {"api": {"retry": {"attempts": 2}}}})
    payload = {"status": "ok", "payload": {"items": list(range(10)), "name": "x" * 100}}

    def rss_kib():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4

    for _ in range(20_000):
        core.execute(REQUEST, lambda a: payload)
    before = rss_kib()
    for _ in range(100_000):
        core.execute(REQUEST, lambda a: payload)
    assert rss_kib() - before < 4096


def test_report_follows_the_paused_clock():
    core = VarnCore(paused=True)
    assert core.report()["clock_ms"] == 0
    core.advance_clock(1500)
    assert core.report()["clock_ms"] == 1500
    core.configure({"target": {"api": {"retry": {"attempts": 2, "schedule": "fixed(200ms)"}}}})
    replies = iter([{"status": "error", "class": "conn", "message": "refused"}, {"status": "ok", "payload": 1}])
    start = time.monotonic()
    core.execute(REQUEST, lambda attempt: next(replies))
    assert time.monotonic() - start < 1
    report = core.report()
    assert report["clock_ms"] == 1700
    assert report["targets"]["api"]["calls"] == 1 and report["targets"]["api"]["attempts"] == 2


def test_report_inside_an_effect_runs_in_place():
    core = VarnCore(paused=True)
    seen = {}

    def effect(attempt):
        seen["report"] = core.report()  # this thread drives the handle: no wait for its run time
        return {"status": "ok", "payload": attempt}

    core.execute(REQUEST, effect)
    assert seen["report"]["targets"]["api"]["calls"] == 1


def test_configure_with_a_journal_makes_the_handle_persistent(tmp_path):
    core = VarnCore()
    assert core.persistent is False
    core.configure({"journal": "file:" + str(tmp_path / "j.db")})
    assert core.persistent is True
