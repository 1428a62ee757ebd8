"""Durable-flow steps through the Python binding, beside the same steps in
C++ (flows_bench's live and replayed step) measured in the same invocation.

Run with the module and the benchmarks built (scripts/build plain):

    PYTHONPATH=build/python /usr/bin/python3 bench/python_flow_bench.py [--rounds N]

SQLite journal in a temporary file (WAL, synchronous NORMAL), no-op ok
effect. Python batches and runs of build/bench/flows_bench alternate; medians
over the rounds are reported. With VARN_TEST_POSTGRES_URL set (for example
under scripts/with-postgres) the Python steps are also measured on
PostgreSQL, where no C++ floor is run here (see journal_postgres_bench).
"""
import argparse
import os
import pathlib
import re
import sqlite3
import statistics
import subprocess
import tempfile
import time
import uuid

import varn_core

ROOT = pathlib.Path(__file__).resolve().parents[1]
FLOWS_BENCH = pathlib.Path(os.environ.get("VARN_FLOWS_BENCH", ROOT / "build" / "bench" / "flows_bench"))
BATCH = 200
OK = {"status": "ok", "payload": {"ok": True}}


def effect(attempt):
    return OK


def request(n):
    return {"v": 1, "target": "api", "op": "POST /x", "idempotent": True, "args_hash": str(n)}


def per_step_us(fn, count):
    start = time.perf_counter()
    for n in range(1, count + 1):
        fn(n)
    return (time.perf_counter() - start) / count * 1e6


class PythonSteps:
    def __init__(self, core):
        self.core = core
        self.live_flow = 0

    def live(self):
        """A batch of live steps in a fresh flow (the lease holder is ours)."""
        self.live_flow += 1
        self.core.enter_flow("bench-live", f"{uuid.uuid4().hex}")
        took = per_step_us(lambda n: self.core.execute(request(n), effect), BATCH)
        self.core.exit_flow("completed")
        return took

    def replayed(self):
        """A batch of steps substituted from a completed flow's records."""
        args = uuid.uuid4().hex
        self.core.enter_flow("bench-replay", args)
        for n in range(1, BATCH + 1):
            self.core.execute(request(n), effect)
        self.core.exit_flow("completed")
        self.core.enter_flow("bench-replay", args)
        took = per_step_us(lambda n: self.core.execute(request(n), effect), BATCH)
        self.core.exit_flow("completed")
        return took

    def journal_time(self):
        self.core.enter_flow("bench-time", uuid.uuid4().hex)
        took = per_step_us(lambda n: self.core.journal_time(str(n), n), BATCH)
        self.core.exit_flow("completed")
        return took


class SqlitePeer:
    """Python's sqlite3 doing what a live step does to the journal: the step
    read, the `running` UPSERT and the terminal UPSERT, on a journal file of
    the same schema and settings (WAL, synchronous NORMAL), one statement
    cache, autocommit."""

    def __init__(self, path):
        varn_core.VarnCore(journal_path=path).enter_flow("bench-peer", "a")  # the schema and one flow
        self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self.db.execute("PRAGMA synchronous = NORMAL")
        self.flow = self.db.execute("SELECT flow_id FROM flows").fetchone()[0]
        self.base = 0

    def batch(self):
        self.base += BATCH
        db, flow, base = self.db, self.flow, self.base
        payload = b"\x82\xa6schema\xacvarn.step/v1\xa7payload\x81\xa2ok\xc3"

        def one(n):
            seq = base + n
            db.execute("SELECT step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at FROM "
                       "steps WHERE flow_id = ?1 AND seq = ?2", (flow, seq)).fetchone()
            for outcome, attempt, body, ended in (("running", 0, None, None), ("ok", 1, payload, seq)):
                db.execute(UPSERT, (flow, seq, f"api#{n}", "effect", attempt, outcome, body, None, seq, ended))
        return per_step_us(one, BATCH)


UPSERT = ("INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, started_at, "
          "ended_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(flow_id, seq) DO UPDATE SET "
          "step_key = excluded.step_key, kind = excluded.kind, attempt = excluded.attempt, outcome = "
          "excluded.outcome, payload = excluded.payload, error_class = excluded.error_class, ended_at = "
          "excluded.ended_at")


def cpp_steps():
    out = subprocess.run([str(FLOWS_BENCH), "--benchmark_filter=BM_FlowLiveStep|BM_FlowReplayedStep"],
                         capture_output=True, text=True, check=True).stdout
    live = float(re.search(r"^live step ([\d.]+) us", out, re.M).group(1))
    replayed = float(re.search(r"^replayed step ([\d.]+) us", out, re.M).group(1))
    return live, replayed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    os.environ["VARN_EVENTS"] = "off"
    with tempfile.TemporaryDirectory(prefix="varn-flow-bench-") as workdir:
        steps = PythonSteps(varn_core.VarnCore(journal_path=os.path.join(workdir, "journal.db")))
        peer = SqlitePeer(os.path.join(workdir, "peer.db"))
        steps.live(), steps.replayed(), peer.batch()  # warm up
        figures = {"py_live": [], "py_replayed": [], "py_time": [], "cpp_live": [], "cpp_replayed": [],
                   "peer": []}
        for _ in range(args.rounds):
            figures["py_live"].append(steps.live())
            figures["peer"].append(peer.batch())
            figures["py_replayed"].append(steps.replayed())
            figures["py_time"].append(steps.journal_time())
            cpp_live, cpp_replayed = cpp_steps()
            figures["cpp_live"].append(cpp_live)
            figures["cpp_replayed"].append(cpp_replayed)
        m = {name: statistics.median(values) for name, values in figures.items()}
        print(f"SQLite, medians of {args.rounds} rounds of {BATCH} steps (C++: flows_bench, same invocation)")
        print(f"live step through execute        {m['py_live']:8.2f} us | C++ live step {m['cpp_live']:8.2f} us "
              f"(x{m['py_live'] / m['cpp_live']:.2f}, target <= 1.3)")
        print(f"replayed step through execute    {m['py_replayed']:8.2f} us | C++ replayed step "
              f"{m['cpp_replayed']:6.2f} us (+{m['py_replayed'] - m['cpp_replayed']:.2f} us, target <= +1.5)")
        print(f"journal_time step (live)         {m['py_time']:8.2f} us")
        print(f"live step through execute        {m['py_live']:8.2f} us | Python sqlite3, the step's three "
              f"statements {m['peer']:6.2f} us (x{m['py_live'] / m['peer']:.2f})")

    url = os.environ.get("VARN_TEST_POSTGRES_URL")
    if url:
        core = varn_core.VarnCore()
        core.configure({"journal": url})
        steps = PythonSteps(core)
        steps.live()
        live = statistics.median(steps.live() for _ in range(3))
        replayed = statistics.median(steps.replayed() for _ in range(3))
        at = statistics.median(steps.journal_time() for _ in range(3))
        print(f"PostgreSQL: live step {live:.2f} us, replayed step {replayed:.2f} us, journal_time step {at:.2f} us")
    else:
        print("PostgreSQL: not measured (VARN_TEST_POSTGRES_URL unset; run under scripts/with-postgres)")


if __name__ == "__main__":
    main()
