"""Durable flows against flows in flight: flows per second with N = 1, 8,
32, 100 and 200 flows in flight, in the threads form and the async form, on
a PostgreSQL journal (a throwaway server, fsync off) and on an SQLite
journal, each beside its floor or peer measured in the same run.

A flow is what a program makes with one handle per flow: a new VarnCore on
the journal, enter_flow, K steps whose effect returns at once, exit_flow.

- threads form: a pool of N threads, each running whole flows one after
  another with the blocking methods.
- async form: N flows in flight on one asyncio loop (a semaphore of N);
  configure, enter_flow and exit_flow through asyncio.to_thread, the steps
  awaited with execute_async.
- floor (PostgreSQL): flows_scan_floor_bench, the same statements a flow
  makes, from C++ through libpq on min(N, 8) connections (the core's pool
  keeps eight).
- peers: the async form beside the threads form of the same N; on SQLite,
  each N beside N = 8 of the same module.

Every figure comes from a process of its own, the forms, modules and N
interleaved in every round; the table shows medians over the rounds. Give
--module twice (LABEL=DIR) to put two builds side by side in one run.

    scripts/build plain && scripts/build module
    /usr/bin/python3 bench/python_flows_scan.py --module build-module/python

Needs the PostgreSQL 15 server binaries (scripts/install-deps installs
them); as root the server runs as the postgres user.
"""
import argparse
import asyncio
import contextlib
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PG_BIN = "/usr/lib/postgresql/15/bin"
# The server's processes must not inherit a sanitizer runtime.
CLEAN_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


# ---------------------------------------------------------------------------
# One run, in a process of its own.

def child(module, url, form, in_flight, flows, steps, tag):
    sys.path.insert(0, module)
    from varn_core import VarnCore

    sqlite = url.startswith("file:")
    requests = [{"v": 1, "target": "bench", "op": "POST /x", "idempotent": True, "args_hash": f"s{k}"}
                for k in range(steps)]

    def effect(attempt):
        return {"status": "ok", "payload": attempt}

    async def async_effect(attempt):
        return {"status": "ok", "payload": attempt}

    def new_core():
        if sqlite:
            return VarnCore(journal_path=url[len("file:"):])
        core = VarnCore()
        core.configure({"journal": url})
        return core

    def flow(i):
        core = new_core()
        core.enter_flow(f"scan-{tag}", str(i))
        for request in requests:
            outcome = core.execute(request, effect)
            assert outcome["result"] == "ok", outcome
        core.exit_flow("completed")

    async def async_flow(i, slots):
        async with slots:
            # The handle as a program makes it there: an SQLite file opens
            # on the loop, a configure (which may connect) goes to a thread.
            core = VarnCore(journal_path=url[len("file:"):]) if sqlite else VarnCore()
            if not sqlite:
                await asyncio.to_thread(core.configure, {"journal": url})
            await asyncio.to_thread(core.enter_flow, f"scan-{tag}", str(i))
            for request in requests:
                outcome = await core.execute_async(request, async_effect)
                assert outcome["result"] == "ok", outcome
            await asyncio.to_thread(core.exit_flow, "completed")

    keeper = new_core()  # keeps the pool (or the file) open for the whole run
    for i in range(8):  # connections and statements warm
        flow(f"warm-{i}")

    start = time.perf_counter()
    if form == "threads":
        with ThreadPoolExecutor(max_workers=in_flight) as pool:
            list(pool.map(flow, range(flows)))
    else:
        async def main():
            asyncio.get_running_loop().set_default_executor(ThreadPoolExecutor(max_workers=in_flight))
            slots = asyncio.Semaphore(in_flight)
            await asyncio.gather(*[async_flow(i, slots) for i in range(flows)])
        asyncio.run(main())
    wall = time.perf_counter() - start
    del keeper
    print(json.dumps({"flows": flows, "wall": wall, "flows_s": flows / wall}), flush=True)


# ---------------------------------------------------------------------------
# The throwaway PostgreSQL server.

class Server:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="flows-scan-pg.")
        os.chmod(self.dir, 0o755)
        self.as_pg = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        password = f"{self.dir}/pw"
        with open(password, "w") as f:
            f.write("scan-secret-1\n")
        if self.as_pg:
            for path in (self.dir, password):
                shutil.chown(path, "postgres", "postgres")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self._run("initdb", "-D", f"{self.dir}/data", "-U", "varn", f"--pwfile={password}",
                  "--auth=scram-sha-256")
        options = f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.dir} -c fsync=off -c max_connections=60"
        self._run("pg_ctl", "-D", f"{self.dir}/data", "-l", f"{self.dir}/log", "-w", "-o", options, "start")
        self.url = f"postgres://varn:scan-secret-1@127.0.0.1:{self.port}/postgres"

    def _run(self, program, *args):
        subprocess.run([*self.as_pg, f"{PG_BIN}/{program}", *args], check=True, capture_output=True,
                       env=CLEAN_ENV, timeout=120)

    def close(self):
        with contextlib.suppress(Exception):
            self._run("pg_ctl", "-D", f"{self.dir}/data", "-m", "fast", "-w", "stop")
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------------------
# The scan.

def flows_for(journal, in_flight, override):
    if override:
        return override
    if journal == "pg":
        return 300 if in_flight == 1 else 2000
    return 200 if in_flight == 1 else 1000


def run_one(cmd, what):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
    try:
        return json.loads(done.stdout.strip().splitlines()[-1])["flows_s"]
    except (IndexError, ValueError, KeyError):
        print(f"FAILED {what}: {done.stdout[-500:]} {done.stderr[-1500:]}", flush=True)
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", action="append", help="LABEL=DIR or DIR of a built varn_core (repeatable)")
    parser.add_argument("--ns", default="1,8,32,100,200")
    parser.add_argument("--forms", default="threads,async")
    parser.add_argument("--journals", default="pg,sqlite")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--steps", type=int, default=5)
    parser.add_argument("--flows", type=int, default=0, help="flows per run (default: by journal and N)")
    parser.add_argument("--floor", default=os.path.join(ROOT, "build", "bench", "flows_scan_floor_bench"))
    parser.add_argument("--results", help="also append every run as a JSON line to this file")
    parser.add_argument("--child", nargs=7, metavar=("MODULE", "URL", "FORM", "N", "FLOWS", "K", "TAG"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        module, url, form, n, flows, k, tag = args.child
        child(module, url, form, int(n), int(flows), int(k), tag)
        return

    modules = []
    for spec in args.module or [os.path.join(ROOT, "build-module", "python")]:
        label, _, path = spec.rpartition("=")
        modules.append((label or os.path.basename(os.path.dirname(os.path.abspath(path))), os.path.abspath(path)))
    ns = [int(n) for n in args.ns.split(",")]
    forms = args.forms.split(",")
    journals = args.journals.split(",")
    floor = os.path.exists(args.floor) and "pg" in journals
    if "pg" in journals and not floor:
        print(f"(no floor program at {args.floor}: build it with scripts/build plain, or pass --floor)")
    results = open(args.results, "a") if args.results else None
    runs = {}  # (label, journal, form, N) -> [flows/s]

    def record(key, value):
        if value is None:
            return
        runs.setdefault(key, []).append(value)
        if results:
            results.write(json.dumps({"module": key[0], "journal": key[1], "form": key[2], "N": key[3],
                                      "flows_s": value}) + "\n")
            results.flush()
        print(f"  {key[0]:>10} {key[1]:6} {key[2]:7} N={key[3]:<4} {value:8.1f} flows/s "
              f"(load {os.getloadavg()[0]:.1f})", flush=True)

    server = Server() if "pg" in journals else None
    work = tempfile.mkdtemp(prefix="flows-scan.")
    try:
        for round_ in range(args.rounds):
            print(f"round {round_ + 1} of {args.rounds}", flush=True)
            for n in ns:
                for journal in journals:
                    for form in forms:
                        # Each round starts with another module: what one run leaves
                        # behind (dirty pages, a warm cache) falls on each in turn.
                        for label, path in modules[round_ % len(modules):] + modules[:round_ % len(modules)]:
                            tag = f"{label}-{form}-{n}-{round_}-{time.time_ns()}"
                            if journal == "pg":
                                url = server.url
                            else:
                                url = f"file:{work}/{tag}.db"
                            cmd = ["/usr/bin/python3", os.path.abspath(__file__), "--child", path, url, form, str(n),
                                   str(flows_for(journal, n, args.flows)), str(args.steps), tag]
                            record((label, journal, form, n), run_one(cmd, f"{label} {journal} {form} N={n}"))
                    if journal == "pg" and floor:
                        tag = f"floor-{n}-{round_}-{time.time_ns()}"
                        cmd = [args.floor, server.url.replace("postgres://", "postgresql://"), str(n),
                               str(flows_for(journal, n, args.flows)), str(args.steps), tag]
                        record(("floor", "pg", "floor", n), run_one(cmd, f"floor N={n}"))
    finally:
        if server:
            server.close()
        shutil.rmtree(work, ignore_errors=True)

    def med(label, journal, form, n):
        values = runs.get((label, journal, form, n))
        return statistics.median(values) if values else float("nan")

    print(f"\nmedians of {args.rounds} rounds, {args.steps} steps per flow, flows/s "
          f"(PostgreSQL: fsync off, floor = libpq on min(N, 8) connections)")
    for label, _ in modules:
        print(f"\n{label}")
        print(f"{'N':>4} | {'PG threads':>10} {'floor':>7} {'/floor':>6} | {'PG async':>8} {'/threads':>8} | "
              f"{'SQ threads':>10} {'/N=8':>5} | {'SQ async':>8} {'/threads':>8}")
        for n in ns:
            pg_t, pg_a, fl = med(label, "pg", "threads", n), med(label, "pg", "async", n), med("floor", "pg", "floor", n)
            sq_t, sq_a, sq_8 = med(label, "sqlite", "threads", n), med(label, "sqlite", "async", n), med(
                label, "sqlite", "threads", 8)
            print(f"{n:4} | {pg_t:10.0f} {fl:7.0f} {pg_t / fl:5.2f}x | {pg_a:8.0f} {pg_a / pg_t:7.2f}x | "
                  f"{sq_t:10.0f} {sq_t / sq_8:4.2f}x | {sq_a:8.0f} {sq_a / sq_t:7.2f}x")


if __name__ == "__main__":
    main()
