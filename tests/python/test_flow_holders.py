"""A durable flow has one live holder: within a process a flow is open in at
most one live handle at a time, and a step begun in a process is recorded
by that process only, never by a child that its effect forked."""
import json
import os
import subprocess
import sys
import textwrap
import threading
import uuid

import pytest

from varn_core import VarnCore, VarnCoreError

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from journal_faults import postgres_url  # noqa: E402

STEPS = 5
OPEN_ELSEWHERE = "flow {}#h# is open in another handle of this process; not resuming (VARN-E030)"


@pytest.fixture(autouse=True)
def _in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VARN_EVENTS", raising=False)


def journal_location(backend, tmp_path):
    return str(tmp_path / "journal.db") if backend == "sqlite" else postgres_url()


def open_core(location):
    if location.startswith("postgres"):
        core = VarnCore()
        core.configure({"journal": location})
        return core
    return VarnCore(journal_path=location)


def request(step):
    return {"v": 1, "target": "svc", "op": f"POST /{step}", "idempotent": True, "args_hash": str(step)}


def run_steps(core, runs, steps=range(1, STEPS + 1)):
    """Each step's effect counts its runs; gives the payloads the program saw."""
    seen = []
    for step in steps:
        def effect(attempt, step=step):
            with runs["lock"]:
                runs[step] = runs.get(step, 0) + 1
            return {"status": "ok", "payload": step}
        outcome = core.execute(request(step), effect)
        assert outcome["result"] == "ok", outcome
        seen.append(outcome["payload"])
    return seen


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_two_threads_with_their_own_handles_never_run_a_step_twice(backend, tmp_path):
    location = journal_location(backend, tmp_path)
    for trial in range(20):
        entrypoint = f"job-{uuid.uuid4().hex[:12]}"
        cores = [open_core(location), open_core(location)]
        runs = {"lock": threading.Lock()}
        start = threading.Barrier(2)
        tried = [threading.Event(), threading.Event()]
        results = [None, None]

        def worker(index):
            core = cores[index]
            start.wait(30)
            try:
                core.enter_flow(entrypoint, "h")
            except VarnCoreError as error:
                results[index] = ("refused", error.code, error.message)
                return
            finally:
                tried[index].set()
            # Hold the flow until the other worker has tried, so the two
            # entries overlap whatever the threads' timing.
            assert tried[1 - index].wait(30)
            results[index] = ("ran", run_steps(core, runs))
            core.exit_flow("completed")

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        outcomes = sorted(results, key=lambda result: result[0])
        assert outcomes == [("ran", list(range(1, STEPS + 1))),
                            ("refused", "VARN-E030", OPEN_ELSEWHERE.format(entrypoint))], (trial, results)
        assert {step: runs.get(step) for step in range(1, STEPS + 1)} == dict.fromkeys(range(1, STEPS + 1), 1)


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_a_new_handle_resumes_a_flow_once_the_holding_handle_is_dropped(backend, tmp_path):
    location = journal_location(backend, tmp_path)
    entrypoint = f"job-{uuid.uuid4().hex[:12]}"
    runs = {"lock": threading.Lock()}
    first = open_core(location)
    first.enter_flow(entrypoint, "h")
    assert run_steps(first, runs, [1, 2]) == [1, 2]
    with pytest.raises(VarnCoreError) as refused:
        open_core(location).enter_flow(entrypoint, "h")
    assert refused.value.message == OPEN_ELSEWHERE.format(entrypoint)

    del first  # dropped uncompleted: the flow stays running, leased by this process
    second = open_core(location)
    assert second.enter_flow(entrypoint, "h") == {"flow_id": f"{entrypoint}#h#", "replay": False,
                                                  "status": "running"}
    assert run_steps(second, runs) == list(range(1, STEPS + 1))
    second.exit_flow("completed")
    assert {step: runs.get(step) for step in range(1, STEPS + 1)} == dict.fromkeys(range(1, STEPS + 1), 1)


# The effect forks and both processes go on through its return. The parent
# reports what its call gave, how long the child took to end, and what a
# replay of the completed flow gives; the child reports its call's error.
FORK_IN_A_STEP = textwrap.dedent(r'''
    import json, os, signal, sys, time
    from varn_core import VarnCore, VarnCoreError

    location, entrypoint = sys.argv[1], sys.argv[2]

    def open_core():
        if location.startswith("postgres"):
            core = VarnCore()
            core.configure({"journal": location})
            return core
        return VarnCore(journal_path=location)

    REQUEST = {"v": 1, "target": "svc", "op": "POST /fork", "idempotent": True, "args_hash": "1"}
    core = open_core()
    core.enter_flow(entrypoint, "h")
    parent = os.getpid()
    read, write = os.pipe()
    forked = {}

    def effect(attempt):
        forked["at"] = time.monotonic()
        pid = os.fork()
        if pid == 0:
            return {"status": "ok", "payload": "seen by the child"}
        forked["pid"] = pid
        return {"status": "ok", "payload": "seen by the parent"}

    try:
        outcome = core.execute(REQUEST, effect)
        said = {"outcome": outcome}
    except VarnCoreError as error:
        said = {"error": [error.code, error.message]}
    if os.getpid() != parent:
        os.write(write, json.dumps(said).encode())
        os._exit(0)

    deadline = forked["at"] + 10
    while True:
        done, status = os.waitpid(forked["pid"], os.WNOHANG)
        if done:
            child_seconds = time.monotonic() - forked["at"]
            break
        if time.monotonic() > deadline:
            os.kill(forked["pid"], signal.SIGKILL)
            os.waitpid(forked["pid"], 0)
            child_seconds = None
            break
        time.sleep(0.005)
    os.close(write)
    child = json.loads(os.read(read, 65536) or b"null")
    core.exit_flow("completed")
    again = open_core()
    assert again.enter_flow(entrypoint, "h")["replay"] is True
    replayed = again.execute(REQUEST, lambda attempt: {"status": "ok", "payload": "run again"})
    print(json.dumps({"parent": parent, "said": said, "child": child, "child_seconds": child_seconds,
                      "replayed": [replayed["replayed"], replayed["payload"]]}))
''')


# The preloaded AddressSanitizer runtime is not fork-safe while other threads
# (the lease heartbeat, the journal's workers) run.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's runtime is not fork-safe while threads run")
@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_a_child_forked_inside_a_step_never_records_it(backend, tmp_path):
    location = journal_location(backend, tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARN_EVENTS", None)
    for _ in range(3):
        entrypoint = f"fork-{uuid.uuid4().hex[:12]}"
        done = subprocess.run([sys.executable, "-c", FORK_IN_A_STEP, location, entrypoint], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr[-3000:]
        report = json.loads(done.stdout.strip().splitlines()[-1])
        assert report["said"]["outcome"]["payload"] == "seen by the parent", report
        assert report["child"] == {"error": [
            "VARN-E040",
            f"a flow step begun in process {report['parent']} cannot be finished in its forked child; "
            "the parent records it"]}, report
        assert report["child_seconds"] is not None and report["child_seconds"] < 1.0, report
        assert report["replayed"] == [True, "seen by the parent"], report


# The same in an awaited step, twenty rounds in one program: the effect forks
# in its coroutine's body or in the function that makes it, and both
# processes go on. Each round reports what the parent's call gave, what the
# child's await raised, how long the child took to end, and what a replay of
# the completed flow gives.
FORK_IN_AN_AWAITED_STEP = textwrap.dedent(r'''
    import asyncio, json, os, signal, sys, time
    from varn_core import VarnCore, VarnCoreError

    location, loop_kind, where, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

    def open_core():
        if location.startswith("postgres"):
            core = VarnCore()
            core.configure({"journal": location})
            return core
        return VarnCore(journal_path=location)

    def new_loop():
        if loop_kind == "uvloop":
            import uvloop
            return uvloop.new_event_loop()
        return asyncio.new_event_loop()

    REQUEST = {"v": 1, "target": "svc", "op": "POST /fork", "idempotent": True, "args_hash": "1"}
    parent = os.getpid()
    reports = []
    for round in range(rounds):
        entrypoint = f"fork-{parent}-{round}"
        read, write = os.pipe()
        forked = {}

        def fork():
            forked["at"] = time.monotonic()
            pid = os.fork()
            if pid:
                forked["pid"] = pid
            return pid

        def effect(attempt):
            pid = fork() if where == "function" else None
            async def body():
                seen_by = fork() if where == "body" else pid
                await asyncio.sleep(0.01)
                return {"status": "ok", "payload": "seen by the child" if seen_by == 0 else "seen by the parent"}
            return body()

        core = open_core()
        async def step():
            core.enter_flow(entrypoint, "h")
            try:
                return {"outcome": (await core.execute_async(REQUEST, effect))["payload"]}
            except VarnCoreError as error:
                return {"error": [error.code, error.message]}

        loop = new_loop()
        said = loop.run_until_complete(asyncio.wait_for(step(), 20))
        if os.getpid() != parent:
            os.write(write, json.dumps(said).encode())
            os._exit(0)
        deadline = forked["at"] + 10
        while True:
            done, status = os.waitpid(forked["pid"], os.WNOHANG)
            if done:
                child_seconds = time.monotonic() - forked["at"]
                break
            if time.monotonic() > deadline:
                os.kill(forked["pid"], signal.SIGKILL)
                os.waitpid(forked["pid"], 0)
                child_seconds = None
                break
            time.sleep(0.005)
        os.close(write)
        child = json.loads(os.read(read, 65536) or b"null")
        os.close(read)
        core.exit_flow("completed")
        loop.close()
        again = open_core()
        again.enter_flow(entrypoint, "h")
        async def replay():
            return await again.execute_async(REQUEST, lambda attempt: None)
        replayed = new_loop().run_until_complete(replay())
        reports.append({"said": said, "child": child, "child_seconds": child_seconds,
                        "replayed": [replayed["replayed"], replayed["payload"]]})
    print(json.dumps({"parent": parent, "reports": reports}))
''')


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's runtime is not fork-safe while threads run")
@pytest.mark.parametrize("where", ["body", "function"])
@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_a_child_forked_inside_an_awaited_step_fails_at_once_and_never_records_it(backend, loop, where, tmp_path):
    if loop == "uvloop" and os.environ.get("CI") != "true":
        pytest.importorskip("uvloop")
    location = journal_location(backend, tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARN_EVENTS", None)
    done = subprocess.run([sys.executable, "-c", FORK_IN_AN_AWAITED_STEP, location, loop, where, "20"], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    said = json.loads(done.stdout.strip().splitlines()[-1])
    child_error = {"error": ["VARN-E040", f"a flow step begun in process {said['parent']} cannot be finished in "
                                          "its forked child; the parent records it"]}
    for report in said["reports"]:
        assert report["said"] == {"outcome": "seen by the parent"}, report
        assert report["child"] == child_error, report
        assert report["child_seconds"] is not None and report["child_seconds"] < 1.0, report
        assert report["replayed"] == [True, "seen by the parent"], report
