"""What a flow gets from a PostgreSQL journal whose statement commits but
whose reply is lost, whose server freezes under a large write, or whose
statement waits on a lock past its deadline.

The reply is lost by a proxy of the test's own on 127.0.0.1: it forwards a
chosen journal statement to the server, lets it commit (the server's
ReadyForQuery after it), and then closes the connection instead of passing
the reply on. The pool reconnects and runs the statement once more, which
must give the answer the first run earned."""
import contextlib
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from journal_faults import own_postgres, postgres_url, tool_env  # noqa: E402

from varn_core import VarnCore, VarnCoreError  # noqa: E402


class ReplyDropProxy:
    """Forwards PostgreSQL connections to `target` (host, port). Once armed
    with a prepared statement's name, the next connection that runs it
    (its Bind) has the server's answer swallowed up to the ReadyForQuery that
    follows the commit, and is then closed at both ends; `dropped` counts
    those."""

    def __init__(self, target):
        self.target = target
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.armed = None
        self.dropped = 0
        self.closed = False
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def arm(self, statement):
        with self.lock:
            self.armed = statement.encode()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            state = {"dropping": False}
            with self.lock:
                self.sockets += [client, server]
            threading.Thread(target=self._client_to_server, args=(client, server, state), daemon=True).start()
            threading.Thread(target=self._server_to_client, args=(server, client, state), daemon=True).start()

    @staticmethod
    def _messages(buffer, typed):
        """Splits the complete messages off `buffer`: (type, body) pairs and
        the rest."""
        out = []
        while True:
            head = 5 if typed else 4
            if len(buffer) < head:
                return out, buffer
            length = struct.unpack("!I", buffer[head - 4:head])[0]
            end = head - 4 + length
            if len(buffer) < end:
                return out, buffer
            out.append((buffer[:1] if typed else b"", buffer[head:end], buffer[:end]))
            buffer = buffer[end:]
            if not typed:
                typed = True  # after the startup message, every message has a type byte

    def _client_to_server(self, client, server, state):
        buffer, typed = b"", False
        with contextlib.suppress(OSError):
            while chunk := client.recv(65536):
                messages, buffer = self._messages(buffer + chunk, typed)
                typed = typed or bool(messages)
                for kind, body, raw in messages:
                    if kind == b"B":
                        _portal, statement = body.split(b"\0")[:2]
                        with self.lock:
                            if self.armed is not None and statement == self.armed:
                                self.armed = None
                                state["dropping"] = True
                    server.sendall(raw)
        self._close(client, server)

    def _server_to_client(self, server, client, state):
        buffer = b""
        with contextlib.suppress(OSError):
            while chunk := server.recv(65536):
                messages, buffer = self._messages(buffer + chunk, True)
                for kind, _body, raw in messages:
                    if not state["dropping"]:
                        client.sendall(raw)
                    elif kind == b"Z":  # committed: the reply is lost with the connection
                        with self.lock:
                            self.dropped += 1
                        self._close(client, server)
                        return
        self._close(client, server)

    @staticmethod
    def _close(*socks):
        for sock in socks:
            with contextlib.suppress(OSError):
                sock.shutdown(socket.SHUT_RDWR)
            sock.close()

    def close(self):
        self.listener.close()
        with self.lock:
            socks = list(self.sockets)
        self._close(*socks)


@pytest.fixture()
def proxy():
    url = postgres_url()
    hostport = url.split("@", 1)[1].split("/", 1)[0]
    host, port = hostport.rsplit(":", 1)
    proxy = ReplyDropProxy((host, int(port)))
    proxy.url = url.replace(hostport, f"127.0.0.1:{proxy.port}", 1).split("?")[0] + "?sslmode=disable"
    proxy.server_url = url
    yield proxy
    proxy.close()


def psql(url, sql):
    done = subprocess.run(["psql", url, "-v", "ON_ERROR_STOP=1", "-qAtc", sql], capture_output=True, text=True,
                          timeout=60, env=tool_env())
    assert done.returncode == 0, (sql, done.stderr)
    return done.stdout.strip()


def effect(calls):
    def run(attempt):
        calls.append(attempt)
        return {"status": "ok", "payload": {"n": len(calls)}}
    return run


def request(args_hash, target="svc"):
    return {"v": 1, "target": target, "op": "POST /x", "idempotent": True, "args_hash": args_hash}


def flow_row(url, flow_id):
    return psql(url, f"SELECT status || ',' || coalesce(lease_holder, '-') FROM flows WHERE flow_id = '{flow_id}'")


# Each case: the statement whose reply is lost, what runs before arming it
# (on a core through the proxy), the operation that meets the lost reply,
# and the check of its answer and of the journal afterwards.
def case_begin_and_lease(proxy, core, name, statement):
    proxy.arm(statement)
    info = core.enter_flow(name, "a")
    assert flow_row(proxy.server_url, info["flow_id"]).startswith("running,pid-")


def case_record_step(proxy, core, name, statement):
    info = core.enter_flow(name, "a")
    calls = []
    proxy.arm(statement)
    outcome = core.execute(request("1"), effect(calls), f"key-{name}")
    assert outcome["result"] == "ok" and len(calls) == 1, outcome
    assert [s["status"] for s in core.steps_for_flow(info["flow_id"])][-1] == "ok"


def case_value_step(proxy, core, name, statement):
    info = core.enter_flow(name, "a")
    proxy.arm(statement)
    assert core.journal_random("r", b"first") == b"first"
    core.exit_flow("failed")
    again = VarnCore()
    again.configure({"journal": proxy.url})
    again.enter_flow(name, "a")
    assert again.journal_random("r", b"second") == b"first"  # replayed: it was journaled once
    again.exit_flow("completed")
    assert flow_row(proxy.server_url, info["flow_id"]) == "completed,-"


def case_complete_held(status):
    def run(proxy, core, name, statement):
        info = core.enter_flow(name, "a")
        proxy.arm(statement)
        core.exit_flow(status)  # not VARN-E030: the re-run finds its own earlier effect
        assert flow_row(proxy.server_url, info["flow_id"]) == f"{status},-"
    run.__name__ = f"case_complete_held_{status}"
    return run


def case_complete_flow(proxy, core, name, statement):
    info = core.enter_flow(name, "a")
    core.exit_flow("failed")
    proxy.arm(statement)  # resuming a failed flow sets it running again first
    core.enter_flow(name, "a")
    assert flow_row(proxy.server_url, info["flow_id"]).startswith("running,pid-")
    core.exit_flow("completed")
    assert flow_row(proxy.server_url, info["flow_id"]) == "completed,-"


def case_cache_put(proxy, core, name, statement):
    core.configure({"journal": proxy.url, "target": {"cached": {"cache": {"ttl": "1h", "scope": "persistent"}}}})
    calls = []
    proxy.arm(statement)
    first = core.execute(request(name, "cached"), effect(calls))
    assert first["result"] == "ok" and first["from_cache"] is False, first
    second = core.execute(request(name, "cached"), effect(calls))
    assert second["from_cache"] is True and second["payload"] == {"n": 1} and len(calls) == 1, second


CASES = [
    ("varn_enter_flow_row", case_begin_and_lease),
    ("varn_take_lease_marked", case_begin_and_lease),
    ("varn_record_step_fenced", case_record_step),
    ("varn_begin_step", case_record_step),
    ("varn_begin_step", case_value_step),
    ("varn_complete_flow_held", case_complete_held("failed")),
    ("varn_complete_flow_held", case_complete_held("completed")),
    ("varn_complete_flow", case_complete_flow),
    ("varn_cache_put", case_cache_put),
]


@pytest.mark.parametrize("statement, check", CASES, ids=[f"{s}-{c.__name__}" for s, c in CASES])
def test_a_statement_whose_reply_is_lost_after_it_committed_gives_the_answer_it_earned(proxy, statement, check):
    core = VarnCore()
    core.configure({"journal": proxy.url})
    check(proxy, core, f"lost-{uuid.uuid4().hex[:10]}", statement)
    assert proxy.dropped == 1, "the proxy never met the statement"


def test_the_purge_at_open_whose_reply_is_lost_still_opens(proxy):
    VarnCore().configure({"journal": proxy.server_url})  # the tables exist
    key = f"expired-{uuid.uuid4().hex}"
    psql(proxy.server_url, f"INSERT INTO cache (key, value, expires_at) VALUES ('{key}', '\\x00', 0)")
    proxy.arm("varn_purge_cache")
    core = VarnCore()
    core.configure({"journal": proxy.url})
    assert proxy.dropped == 1
    assert psql(proxy.server_url, f"SELECT count(*) FROM cache WHERE key = '{key}'") == "0"
    core.enter_flow("after-purge", uuid.uuid4().hex)
    core.exit_flow("completed")


@pytest.fixture(scope="module")
def server():
    with own_postgres() as pg:
        yield pg


def running_or_runnable_ns():
    """Per thread of this process, the nanoseconds it has spent on a CPU or
    waiting in a run queue for one."""
    times = {}
    for tid in os.listdir("/proc/self/task"):
        with contextlib.suppress(OSError):  # a thread that ended meanwhile
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                on_cpu, queued, _ = f.read().split()
            times[tid] = int(on_cpu) + int(queued)
    return times


def test_a_large_step_record_to_a_frozen_server_ends_within_three_leases(server):
    core = VarnCore()
    core.configure({"journal": server.url})
    info = core.enter_flow("large", uuid.uuid4().hex, lease_ms=1000)
    big = "x" * (32 << 20)
    frozen_at = []

    def freeze_then_answer(attempt):
        server.freeze()
        frozen_at.append((time.monotonic(), running_or_runnable_ns()))
        return {"status": "ok", "payload": big}

    watchdog = threading.Timer(40, server.thaw)  # a write that never gives up fails the test, not the run
    watchdog.start()
    try:
        outcome = core.execute(request("big"), freeze_then_answer, "key-big")
        took = time.monotonic() - frozen_at[0][0]
        after = running_or_runnable_ns()
    finally:
        server.thaw()
        watchdog.cancel()
    # The effect ran; its finished record could not be sent whole in time.
    assert outcome["result"] == "ok", outcome
    # The module bounds how long the record waits on the server (the lease),
    # not how long a loaded machine takes to copy 32 MB: the time the call's
    # threads spent on a CPU or queued for one is not the wait.
    before = frozen_at[0][1]
    busy = sum(ns - before.get(tid, 0) for tid, ns in after.items()) / 1e9
    assert took - busy < 3.0, (took, busy)
    # It changed nothing: the step is still running in the journal.
    rows = server.psql(f"SELECT outcome FROM steps WHERE flow_id = '{info['flow_id']}' ORDER BY seq")
    assert rows.split() == ["ok", "running"], rows


def test_a_write_cut_at_its_deadline_is_cancelled_and_never_commits_later(server):
    core = VarnCore()
    core.configure({"journal": server.url})
    info = core.enter_flow("locked", uuid.uuid4().hex, lease_ms=1000)
    flow_id = info["flow_id"]
    holder = subprocess.Popen(["psql", server.url, "-qAt"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, env=tool_env())
    try:
        holder.stdin.write(f"BEGIN; SELECT 'held' FROM flows WHERE flow_id = '{flow_id}' FOR UPDATE;\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "held"
        with pytest.raises(VarnCoreError) as refused:
            core.exit_flow("completed")  # waits on the row lock past its deadline
        assert refused.value.code == "VARN-E040"
        assert "the statement was cancelled and changed nothing" in str(refused.value), str(refused.value)
        # Release the row and queue behind anything still waiting for it: a
        # statement that was not cancelled would commit before this reads.
        holder.stdin.write(f"COMMIT; BEGIN; SELECT status FROM flows WHERE flow_id = '{flow_id}' FOR UPDATE; "
                           "COMMIT;\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "running"
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)


def test_a_write_sent_to_a_frozen_server_says_its_outcome_is_unknown(server):
    core = VarnCore()
    core.configure({"journal": server.url})
    honest = ("the write's outcome is unknown", "the statement was not sent whole, so it changed nothing")
    texts = []
    # A lone caller is served by the worker that went idle last, whose
    # connection has the completion prepared after a first flow: the write
    # itself then reaches the frozen server. Another thread (the heartbeat)
    # may take that worker first; a few rounds make that moot.
    for _ in range(3):
        core.enter_flow("unknown", uuid.uuid4().hex, lease_ms=60_000)
        core.exit_flow("completed")
        core.enter_flow("unknown", uuid.uuid4().hex, lease_ms=1000)
        server.freeze()
        watchdog = threading.Timer(40, server.thaw)
        watchdog.start()
        try:
            with pytest.raises(VarnCoreError) as refused:
                core.exit_flow("completed")
        finally:
            server.thaw()
            watchdog.cancel()
        texts.append(str(refused.value))
        assert any(text in texts[-1] for text in honest), texts[-1]
        if honest[0] in texts[-1]:
            break
    assert honest[0] in texts[-1], texts
