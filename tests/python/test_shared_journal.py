"""One database, one journal: the handles of a process that name the same
PostgreSQL journal, however its URL is spelled and whatever the role may read
of the server, are one store (a flow open in one of them is refused in the
others) and share one pool of eight connections per role and connection
security, opened by the first and closed when the last lets go; a forked
child gets its own. A flow being completed stays held until its status is
written. A pool never writes into another store than the one it opened, a
URL asking for TLS never rides a plain pool, a job waits only while every
connection is busy, and opening an existing journal takes no lock on its
tables."""
import contextlib
import gc
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import uuid

import pytest

from varn_core import VarnCore, VarnCoreError

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from journal_faults import OwnPostgres, held_transaction, own_postgres, postgres_url, tool_env  # noqa: E402

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Other spellings of the URL of one database.
SPELLINGS = {
    "localhost": lambda url: url.replace("@127.0.0.1:", "@localhost:"),
    "application_name": lambda url: url + "?application_name=second-spelling",
    "percent-encoded user": lambda url: re.sub("://(.)", lambda m: f"://%{ord(m.group(1)):02x}", url, count=1),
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


def with_user(url, user, password):
    scheme, rest = url.split("://", 1)
    return f"{scheme}://{user}:{password}@{rest.rsplit('@', 1)[1]}"


@contextlib.contextmanager
def login_role(database, *grants):
    """A role of the test's own that logs in with a password; `grants` run in
    `database` (as its owner) with {role} filled in. Gives the database's URL
    as that role."""
    name = "varn_role_" + uuid.uuid4().hex[:10]
    psql(postgres_url(), f"CREATE ROLE {name} LOGIN PASSWORD 'role-pw'")
    try:
        for grant in grants:
            psql(database, grant.format(role=name))
        yield with_user(database, name, "role-pw")
    finally:
        gc.collect()
        psql(database, f"DROP OWNED BY {name}")
        psql(postgres_url(), f"DROP ROLE {name}")


# Who opens the journal: the owner of the server, or a role that may not
# read the cluster's control data (as hardened and managed servers set it up).
ROLES = {
    "owner": lambda database: contextlib.nullcontext(database),
    "role without pg_control_system()": lambda database: login_role(
        database, "REVOKE EXECUTE ON FUNCTION pg_control_system() FROM PUBLIC",
        "GRANT CREATE ON SCHEMA public TO {role}"),
}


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


@pytest.mark.parametrize("role", ROLES)
@pytest.mark.parametrize("spelling", SPELLINGS)
def test_two_spellings_of_one_database_are_one_store_whose_step_runs_once(database, spelling, role):
    with ROLES[role](database) as url:
        two_spellings_run_the_step_once(url, SPELLINGS[spelling](url), database)


def two_spellings_run_the_step_once(url, other_spelling, database):
    cores = {"first": open_core(url), "second": open_core(other_spelling)}
    assert settled_connections(database, lambda count: count <= 8) <= 8  # one pool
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


def test_a_second_role_with_rights_on_the_tables_opens_the_journal_as_the_same_store(database):
    owner = open_core(database)  # makes the journal; the role owns nothing of it
    with login_role(database, "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO {role}",
                    "GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO {role}") as url:
        other = open_core(url)
        other.enter_flow("ship", "order-1")
        assert other.execute(request(1), ok)["result"] == "ok"
        # Two pools (two roles), one store: the flow open in one handle is
        # refused in the other.
        with pytest.raises(VarnCoreError) as refused:
            owner.enter_flow("ship", "order-1")
        assert refused.value.code == "VARN-E030", refused.value.message
        other.exit_flow("completed")
        assert [row["status"] for row in owner.flows_by_entrypoint("ship")] == ["completed"]
        del other


@contextlib.contextmanager
def recreated_database():
    server = postgres_url()
    name = "shared_" + uuid.uuid4().hex[:12]
    psql(server, f"CREATE DATABASE {name}")

    def change():
        psql(server, f"DROP DATABASE {name} WITH (FORCE)")
        psql(server, f"CREATE DATABASE {name}")

    try:
        yield in_database(server, name), change
    finally:
        gc.collect()
        psql(server, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@contextlib.contextmanager
def moved_cluster():
    later = []
    with own_postgres() as first:

        def change():
            first.stop()
            later.append(OwnPostgres(port=first.port, password=first.password))

        try:
            yield first.url, change
        finally:
            gc.collect()
            for server in later:
                server.close()


STORE_CHANGES = {"database dropped and created again": recreated_database,
                 "another cluster at its address": moved_cluster}


def run_flow(core, entrypoint, name, steps=1):
    core.enter_flow(entrypoint, name)
    for n in range(steps):
        assert core.execute(request(n), ok)["result"] == "ok"
    core.exit_flow("completed")


@pytest.mark.parametrize("change", STORE_CHANGES)
def test_a_pool_whose_store_changed_under_it_writes_nothing_there_and_a_new_handle_works(change):
    with STORE_CHANGES[change]() as (url, change_store):
        old = open_core(url)
        run_flow(old, "ship", "before")
        change_store()
        # Another journal answers there now, made by a handle of its own.
        run_flow(open_core(url + "?application_name=there"), "ship", "there")
        for _ in range(2):  # and stays refused: the pool never serves that store
            with pytest.raises(VarnCoreError) as refused:
                old.enter_flow("ship", "after")
            assert refused.value.code == "VARN-E040"
            assert "in place of the journal it opened" in refused.value.message, refused.value.message
        fresh = open_core(url)
        run_flow(fresh, "ship", "fresh")
        assert sorted(row["args_hash"] for row in fresh.flows_by_entrypoint("ship")) == ["fresh", "there"]


AUDIT_SQL = """
CREATE TABLE step_audit (flow_id TEXT, tls BOOLEAN);
CREATE FUNCTION audit_step() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN
  INSERT INTO step_audit SELECT NEW.flow_id, ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid();
  RETURN NULL;
END $$;
CREATE TRIGGER audit_step AFTER INSERT OR UPDATE ON steps FOR EACH ROW EXECUTE FUNCTION audit_step();
"""


@contextlib.contextmanager
def tls_postgres():
    """A server of the test's own that also speaks TLS (a self-signed
    certificate): each connection's sslmode decides."""
    certs = tempfile.mkdtemp(prefix="varn-tls.")
    try:
        key, cert = os.path.join(certs, "server.key"), os.path.join(certs, "server.crt")
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                               "-subj", "/CN=127.0.0.1", "-days", "2"], capture_output=True, text=True, env=tool_env())
        assert made.returncode == 0, made.stderr
        os.chmod(key, 0o600)
        if os.geteuid() == 0:
            for path in (certs, key, cert):
                shutil.chown(path, "postgres", "postgres")
        with own_postgres(options=f"-c ssl=on -c ssl_cert_file={cert} -c ssl_key_file={key}") as server:
            yield server
    finally:
        shutil.rmtree(certs, ignore_errors=True)


def test_a_url_asking_for_tls_never_rides_a_plain_pool():
    with tls_postgres() as server:
        plain = open_core(server.url + "?sslmode=disable")
        server.psql(AUDIT_SQL)  # which connection wrote each step: TLS or not
        tls = open_core(server.url + "?sslmode=require")
        run_flow(plain, "audit", "plain", steps=20)
        run_flow(tls, "audit", "tls", steps=20)
        written = server.psql("SELECT DISTINCT flow_id, tls FROM step_audit ORDER BY 1, 2").split()
        assert written == ["audit#plain#|f", "audit#tls#|t"]
        # One flow, one handle: the two pools serve one store.
        plain.enter_flow("audit", "shared")
        with pytest.raises(VarnCoreError) as refused:
            tls.enter_flow("audit", "shared")
        assert refused.value.code == "VARN-E030", refused.value.message
        plain.exit_flow("completed")


def waiting_on_locks(url):
    name = url.rsplit("/", 1)[1].split("?")[0]
    return int(psql(in_database(url, "postgres"),
                    f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{name}' AND wait_event_type = 'Lock'"))


def test_one_stuck_flow_fails_no_other_while_a_connection_is_idle(database):
    # The stuck flow's lease (and so its steps' time limit) is long: its step
    # waits on a row another program holds for as long as the test runs.
    stuck = open_core(database)
    stuck.enter_flow("stuck", "0", lease_ms=60_000)
    others = [open_core(database) for _ in range(12)]
    failures, stuck_outcome = [], []

    def busy(core, index):
        try:
            core.enter_flow("busy", str(index), lease_ms=1000)
            for n in range(60):
                outcome = core.execute(request(n), ok)
                if outcome["result"] != "ok":
                    failures.append(outcome.get("error"))
            core.exit_flow("completed")
        except VarnCoreError as error:
            failures.append(error.message)

    with held_transaction(database, "SELECT 1 FROM flows WHERE flow_id = 'stuck#0#' FOR UPDATE"):
        stuck_thread = threading.Thread(target=lambda: stuck_outcome.append(stuck.execute(request(0), ok)))
        stuck_thread.start()
        deadline = time.monotonic() + 20
        while waiting_on_locks(database) == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert waiting_on_locks(database) == 1
        threads = [threading.Thread(target=busy, args=(core, n)) for n, core in enumerate(others)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
    stuck_thread.join(60)
    assert failures == []
    assert stuck_outcome[0]["result"] == "ok"  # it ran once the row was let go
    # Every step of the twelve is recorded finished (none left running after
    # its effect ran), and every flow completed.
    assert psql(database, "SELECT count(*) FROM flows WHERE entrypoint = 'busy' AND status = 'completed'") == "12"
    assert psql(database, "SELECT count(*) FROM steps JOIN flows USING (flow_id) WHERE entrypoint = 'busy' "
                          "AND step_key LIKE 'svc#%' AND outcome = 'ok'") == str(12 * 60)


OPEN_SCRIPT = textwrap.dedent("""
    import sys, time
    from varn_core import VarnCore
    started = time.monotonic()
    VarnCore().configure({"journal": sys.argv[1]})
    print(time.monotonic() - started)
""")


def test_opening_the_journal_behind_another_programs_write_transaction_locks_no_table(database):
    core = open_core(database)
    core.enter_flow("steady", "1", lease_ms=1000)
    stop = threading.Event()
    results = []

    def steps():
        n = 0
        while not stop.is_set():
            results.append(core.execute(request(n), ok)["result"])
            n += 1

    # Another program writes to both tables and keeps its transaction open.
    with held_transaction(database, "UPDATE flows SET updated_at = updated_at WHERE flow_id = 'elsewhere'; "
                                    "DELETE FROM steps WHERE flow_id = 'elsewhere'"):
        thread = threading.Thread(target=steps)
        thread.start()
        try:
            # A process of its own, so that it opens a pool of its own.
            opened = subprocess.run([sys.executable, "-c", OPEN_SCRIPT, database], capture_output=True, text=True,
                                    timeout=30)
        finally:
            stop.set()
            thread.join(30)
    assert opened.returncode == 0, opened.stderr
    assert float(opened.stdout) < 5
    assert results and set(results) == {"ok"}, results
    core.exit_flow("completed")
