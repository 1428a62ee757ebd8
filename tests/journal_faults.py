"""Fixtures shared by the Python and durability tests: the URL of the
PostgreSQL server that scripts/with-postgres started for the run, a throwaway
PostgreSQL server of the test's own, which a test may stop, restart, freeze
and thaw without disturbing the server other tests share, and a small tmpfs
that a test can fill to make the disk full under an SQLite journal.

Both need root for some of their work (a tmpfs mount; the server runs as the
postgres system user when started by root); without what they need, a test
skips, except under CI=true, where it fails.
"""
import contextlib
import glob
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import uuid

import pytest


def tool_env():
    """The environment for the server's and the system's tools: without a
    sanitizer runtime preloaded into the interpreter (such a run's tools
    would carry it too, and slow to a crawl)."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def postgres_url():
    """The shared test server's URL; without one a test skips (fails under
    CI=true)."""
    url = os.environ.get("VARN_TEST_POSTGRES_URL")
    if not url:
        unavailable("no PostgreSQL server (run under scripts/with-postgres)")
    return url


def unavailable(reason):
    if os.environ.get("CI") == "true":
        pytest.fail(f"CI=true but {reason}")
    pytest.skip(reason)


class OwnPostgres:
    """A cluster in a temporary directory, listening on 127.0.0.1 with
    password authentication; `url` connects as its superuser varn. `port` and
    `password` make a cluster that answers where another did, as the same
    user; `options` are more server settings ("-c name=value ...")."""

    def __init__(self, port=None, password=None, options=""):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda p: [int(x) for x in p.split("/")[-2].split(".")])
        if not bins or not os.access(os.path.join(bins[-1], "initdb"), os.X_OK):
            unavailable("no PostgreSQL server binaries (run scripts/install-deps)")
        self.bin = bins[-1]
        self.dir = tempfile.mkdtemp(prefix="varn-own-pg.")
        self.run_as = []
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
            self.run_as = ["runuser", "-u", "postgres", "--"]
        self.options = options
        self.password = password or "own-" + uuid.uuid4().hex
        pwfile = os.path.join(self.dir, "pwfile")
        with open(pwfile, "w") as f:
            f.write(self.password + "\n")
        if os.geteuid() == 0:
            shutil.chown(pwfile, "postgres", "postgres")
        self._run("initdb", "-D", self.data, "-U", "varn", f"--pwfile={pwfile}", "--auth=scram-sha-256",
                  "-E", "UTF8", "--locale=C.UTF-8")
        self.port = port
        if self.port is None:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                self.port = s.getsockname()[1]
        self.url = f"postgres://varn:{self.password}@127.0.0.1:{self.port}/postgres"
        self.start()

    @property
    def data(self):
        return os.path.join(self.dir, "data")

    def _run(self, tool, *args):
        done = subprocess.run([*self.run_as, os.path.join(self.bin, tool), *args], capture_output=True, text=True,
                              timeout=120, env=tool_env())
        assert done.returncode == 0, (tool, done.stdout, done.stderr)

    def start(self):
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "server.log"), "-w", "-t", "60", "-o",
                  f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.dir} -c fsync=off {self.options}", "start")

    def stop(self, mode="immediate"):
        self._run("pg_ctl", "-D", self.data, "-m", mode, "-w", "stop")

    def restart(self):
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "server.log"), "-m", "fast", "-w", "-t",
                  "60", "-o", f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.dir} -c fsync=off {self.options}",
                  "restart")

    def pids(self):
        """The postmaster and every process it started."""
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            master = int(f.readline())
        pids = [master]
        for stat in glob.glob("/proc/[0-9]*/stat"):
            try:
                with open(stat) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == master:
                pids.append(int(stat.split("/")[2]))
        return pids

    def signal(self, sig):
        for pid in self.pids():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, sig)

    def freeze(self):
        self.signal(signal.SIGSTOP)

    def thaw(self):
        self.signal(signal.SIGCONT)

    def psql(self, sql, database="postgres"):
        url = self.url.rsplit("/", 1)[0] + "/" + database
        done = subprocess.run(["psql", url, "-v", "ON_ERROR_STOP=1", "-qAtc", sql], capture_output=True, text=True,
                              timeout=60, env=tool_env())
        assert done.returncode == 0, (sql, done.stderr)
        return done.stdout

    def close(self):
        with contextlib.suppress(Exception):
            self.thaw()
        with contextlib.suppress(Exception):
            self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


@contextlib.contextmanager
def own_postgres(**settings):
    server = OwnPostgres(**settings)
    try:
        yield server
    finally:
        server.close()


@contextlib.contextmanager
def held_transaction(url, sql):
    """Runs `sql` in a psql session of its own (another program) and keeps
    its transaction open until the block ends."""
    session = subprocess.Popen(["psql", url, "-qAtX", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=tool_env())
    try:
        session.stdin.write(f"BEGIN;\n{sql};\nSELECT 'held';\n")
        session.stdin.flush()
        for line in session.stdout:  # past what `sql` prints
            if line.strip() == "held":
                break
        else:
            raise AssertionError(session.stderr.read())  # psql stopped at an error
        yield
    finally:
        with contextlib.suppress(OSError):
            session.stdin.write("COMMIT;\n\\q\n")
            session.stdin.close()
        session.wait(timeout=60)


class SmallDisk:
    """A tmpfs of `size` bytes at `path`; fill() takes every free byte,
    free() gives them back."""

    def __init__(self, path, size):
        if os.geteuid() != 0:
            unavailable("a tmpfs mount needs root")
        os.makedirs(path, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)], capture_output=True,
                              text=True)
        if done.returncode != 0:
            unavailable(f"cannot mount a tmpfs: {done.stderr.strip()}")
        self.path = str(path)
        self.filler = os.path.join(self.path, "filler")

    def fill(self):
        chunk = b"\0" * 4096
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            while True:
                try:
                    os.write(fd, chunk)
                except OSError:
                    break
        finally:
            os.close(fd)

    def free(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.filler)

    def close(self):
        subprocess.run(["umount", "-l", self.path], capture_output=True)


@contextlib.contextmanager
def small_disk(path, size="4m"):
    disk = SmallDisk(path, size)
    try:
        yield disk
    finally:
        disk.close()
