"""One database, one journal: the handles of a process that name the same
PostgreSQL database, however its URL is spelled, are one store (a flow open
in one of them is refused in the others) and share one pool of eight
connections, opened by the first and closed when the last lets go; a forked
child gets its own. A flow being completed stays held until its status is
written."""
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

from varn_core import VarnCore, VarnCoreError

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from journal_faults import own_postgres, postgres_url, tool_env  # noqa: E402

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Other spellings of the URL of one database.
SPELLINGS = {
    "localhost": lambda url: url.replace("@127.0.0.1:", "@localhost:"),
    "application_name": lambda url: url + "?application_name=second-spelling",
    "percent-encoded user": lambda url: url.replace("postgres://varn:", "postgres://%76arn:"),
}


@pytest.fixture(autouse=True)
def _in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VARN_EVENTS", raising=False)


def psql(url, sql):
    done = subprocess.run(["psql", url, "-v", "ON_ERROR_STOP=1", "-qAtc", sql], capture_output=True, text=True,
                          timeout=60, env=tool_env())
    assert done.returncode == 0, (sql, done.stderr)
    return done.stdout.strip()


def in_database(url, name):
    return url.rsplit("/", 1)[0] + "/" + name


@pytest.fixture
def database():
    """A database of the test's own on the shared server; its URL."""
    server = postgres_url()
    name = "shared_" + uuid.uuid4().hex[:12]
    psql(server, f"CREATE DATABASE {name}")
    yield in_database(server, name)
    gc.collect()
    psql(server, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


def connections(url):
    """The server's backends connected to the database of `url` (counted from
    another database, so the count's own connection is not among them)."""
    name = url.rsplit("/", 1)[1].split("?")[0]
    return int(psql(in_database(url, "postgres"), f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{name}'"))


def settled_connections(url, done, seconds=10):
    """The count once `done(count)` holds, or the last count at the deadline
    (a backend whose client has gone leaves the server's list a moment later)."""
    deadline = time.monotonic() + seconds
    while True:
        count = connections(url)
        if done(count) or time.monotonic() > deadline:
            return count
        time.sleep(0.05)


def open_core(url):
    core = VarnCore()
    core.configure({"journal": url})
    return core


def request(step):
    return {"v": 1, "target": "svc", "op": f"POST /{step}", "idempotent": True, "args_hash": str(step)}


def ok(attempt):
    return {"status": "ok", "payload": "done"}


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_two_spellings_of_one_database_are_one_store_whose_step_runs_once(database, spelling):
    cores = {"first": open_core(database), "second": open_core(SPELLINGS[spelling](database))}
    state = threading.Condition()
    runs, results = [], {}

    def charge(attempt):
        # Held until the other handle has run the step too or been refused,
        # so that two holders would both be inside the step at once.
        with state:
            runs.append(attempt)
            state.notify_all()
            state.wait_for(lambda: len(runs) == 2 or "VARN-E030" in results.values(), timeout=10)
        return {"status": "ok", "payload": "charged"}

    def worker(name, barrier):
        barrier.wait()
        try:
            cores[name].enter_flow("charge", "order-1")
        except VarnCoreError as error:
            with state:
                results[name] = error.code
                state.notify_all()
            return
        outcome = cores[name].execute(request("charge"), charge)
        with state:
            results[name] = outcome["result"]

    barrier = threading.Barrier(2)
    threads = [threading.Thread(target=worker, args=(name, barrier)) for name in cores]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert sorted(results.values()) == ["VARN-E030", "ok"], results
    assert len(runs) == 1


def test_handles_on_one_database_share_one_pool_that_outlives_its_opener(database):
    spellings = [database] + [spell(database) for spell in SPELLINGS.values()]
    cores = [open_core(spellings[n % len(spellings)]) for n in range(50)]
    assert settled_connections(database, lambda count: count <= 8) <= 8

    worker = cores[1]
    worker.enter_flow("ship", "order-1")
    assert worker.execute(request(1), ok)["result"] == "ok"
    del cores[0]  # the handle that opened the pool, dropped while others use it
    gc.collect()
    assert worker.execute(request(2), ok)["result"] == "ok"
    worker.exit_flow("completed")
    assert [row["status"] for row in cores[-1].flows_by_entrypoint("ship")] == ["completed"]
    assert settled_connections(database, lambda count: count <= 8) <= 8

    del worker
    cores.clear()
    gc.collect()
    assert settled_connections(database, lambda count: count == 0) == 0


def test_a_hundred_handles_open_on_a_server_of_thirty_connections():
    with own_postgres() as server:
        server.psql("ALTER SYSTEM SET max_connections = 30")
        server.restart()
        assert server.psql("SHOW max_connections").strip() == "30"
        cores = []
        for n in range(100):
            core = open_core(server.url)
            core.enter_flow("import", f"batch-{n}")
            assert core.execute(request(n), ok)["result"] == "ok"
            core.exit_flow("completed")
            cores.append(core)
        assert len(cores[0].flows_by_entrypoint("import")) == 100


CHILD_SCRIPT = textwrap.dedent("""
    import json, os, sys
    sys.path.insert(0, sys.argv[1])
    from quiet_fork import fork_once_quiet
    from varn_core import VarnCore

    url, other_spelling, count_sql = sys.argv[2:]
    ok = lambda attempt: {"status": "ok", "payload": os.getpid()}
    request = {"v": 1, "target": "svc", "op": "POST /x", "idempotent": True, "args_hash": "x"}

    def flow(core, name):
        core.enter_flow(name, str(os.getpid()))
        outcome = core.execute(request, ok)
        core.exit_flow("completed")
        return outcome["payload"]

    def connections():
        import subprocess
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
        done = subprocess.run(["psql", count_sql[0], "-qAtc", count_sql[1]], capture_output=True, text=True, env=env)
        return int(done.stdout)

    count_sql = json.loads(count_sql)
    parent = VarnCore()
    parent.configure({"journal": url})
    flow(parent, "before-fork")
    read, write = os.pipe()
    pid = fork_once_quiet()
    if pid == 0:
        os.close(read)
        # The inherited handle gets a journal of the child's own; a new handle
        # of the child, on another spelling, shares that one.
        seen = [flow(parent, "inherited")]
        second = VarnCore()
        second.configure({"journal": other_spelling})
        seen.append(flow(second, "second"))
        os.write(write, json.dumps({"seen": seen, "pid": os.getpid(), "both": connections()}).encode())
        os._exit(0)
    os.close(write)
    child = json.loads(os.read(read, 65536))
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"child": child, "status": status, "after": flow(parent, "after-fork"), "pid": os.getpid()}))
""")


def test_a_forked_child_gets_its_own_journal_shared_by_its_handles(database):
    name = database.rsplit("/", 1)[1]
    count = [in_database(database, "postgres"), f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{name}'"]
    done = subprocess.run([sys.executable, "-c", CHILD_SCRIPT, TESTS, database, SPELLINGS["localhost"](database),
                           json.dumps(count)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    child = report["child"]
    assert report["status"] == 0
    assert child["seen"] == [child["pid"], child["pid"]]
    assert report["after"] == report["pid"]
    # The parent's pool of eight and the child's own one, nothing more.
    assert 8 < child["both"] <= 16, child


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_entering_while_another_handle_completes_is_refused_until_it_is_completed(backend, tmp_path):
    if backend == "sqlite":
        location = str(tmp_path / "journal.db")
        holder, enterer = VarnCore(journal_path=location), VarnCore(journal_path=location)
    else:
        holder, enterer = open_core(postgres_url()), open_core(postgres_url())
    entrypoint = "close-" + uuid.uuid4().hex
    seen = []
    for round in range(30):
        holder.enter_flow(entrypoint, str(round))
        assert holder.execute(request(round), ok)["result"] == "ok"
        tried = threading.Event()

        def enter_until_let_in():
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                try:
                    seen.append(enterer.enter_flow(entrypoint, str(round)))
                    return
                except VarnCoreError as error:
                    assert error.code == "VARN-E030", error
                finally:
                    tried.set()

        thread = threading.Thread(target=enter_until_let_in)
        thread.start()
        tried.wait(10)
        holder.exit_flow("completed")
        thread.join(30)
    assert [entry for entry in seen if entry["replay"] is not True or entry["status"] != "completed"] == []
    assert len(seen) == 30
