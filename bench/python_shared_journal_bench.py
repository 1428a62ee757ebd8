"""Handles on one PostgreSQL database, which share the process's journal
there, beside their floors measured in the same run.

Run under a PostgreSQL server, with the module built (scripts/build plain):

    scripts/with-postgres env PYTHONPATH=build/python /usr/bin/python3 bench/python_shared_journal_bench.py

1. Opening a handle (VarnCore() and configure with the journal's URL) on a
   database the process already has open, beside opening and closing a bare
   libpq connection to it (PQconnectdb + PQfinish through ctypes), and beside
   a handle on a URL spelled as the process has not seen yet (one connection
   asks the server which database it is).
2. 200 concurrent flows on one asyncio loop, each with a handle of its own on
   the database, each taking STEPS awaited steps: steps per second, beside
   the same flows and steps run in turn by one shared handle.

Medians over the rounds. Without VARN_TEST_POSTGRES_URL it prints a skip line.
"""
import argparse
import asyncio
import ctypes
import ctypes.util
import os
import statistics
import time
import uuid

import varn_core

FLOWS = 200
STEPS = 10
OPENS = 200


def open_core(url):
    core = varn_core.VarnCore()
    core.configure({"journal": url})
    return core


def libpq():
    lib = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")
    lib.PQconnectdb.restype = ctypes.c_void_p
    lib.PQconnectdb.argtypes = [ctypes.c_char_p]
    lib.PQstatus.argtypes = [ctypes.c_void_p]
    lib.PQfinish.argtypes = [ctypes.c_void_p]
    return lib


def per_open_us(fn, count):
    start = time.perf_counter()
    for n in range(count):
        fn(n)
    return (time.perf_counter() - start) / count * 1e6


def bare_connection(lib, url):
    def run(n):
        conn = lib.PQconnectdb(url.encode())
        assert lib.PQstatus(conn) == 0, "libpq could not connect"
        lib.PQfinish(conn)
    return run


def with_parameter(url, name, value):
    return f"{url}{'&' if '?' in url else '?'}{name}={value}"


async def ok(attempt):
    return {"status": "ok", "payload": attempt}


def request(n):
    return {"v": 1, "target": "api", "op": "POST /x", "idempotent": True, "args_hash": str(n)}


async def one_flow(core, entrypoint, n):
    core.enter_flow(entrypoint, str(n))
    for step in range(STEPS):
        outcome = await core.execute_async(request(step), ok)
        assert outcome["result"] == "ok", outcome
    core.exit_flow("completed")


async def concurrent_flows(cores):
    entrypoint = "bench-each-" + uuid.uuid4().hex
    start = time.perf_counter()
    await asyncio.gather(*(one_flow(core, entrypoint, n) for n, core in enumerate(cores)))
    return FLOWS * STEPS / (time.perf_counter() - start)


async def flows_in_turn(core):
    entrypoint = "bench-shared-" + uuid.uuid4().hex
    start = time.perf_counter()
    for n in range(FLOWS):
        await one_flow(core, entrypoint, n)
    return FLOWS * STEPS / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    url = os.environ.get("VARN_TEST_POSTGRES_URL")
    if not url:
        print("python_shared_journal_bench: skipped (no VARN_TEST_POSTGRES_URL; run under scripts/with-postgres)")
        return
    lib = libpq()
    kept = open_core(url)  # the database is open in the process from here on

    handle, bare, spelled = [], [], []
    for _ in range(args.rounds):
        handle.append(per_open_us(lambda n: open_core(url), OPENS))
        bare.append(per_open_us(bare_connection(lib, url), OPENS))
        tag = uuid.uuid4().hex[:8]
        spelled.append(per_open_us(lambda n: open_core(with_parameter(url, "application_name", f"b{tag}{n}")),
                                   OPENS // 4))
    print(f"open a handle on an open database   {statistics.median(handle):10.1f} us")
    print(f"  floor: bare libpq connect + finish {statistics.median(bare):10.1f} us"
          f"   ({statistics.median(bare) / statistics.median(handle):.1f}x the handle)")
    print(f"  a URL spelled anew (one probe)     {statistics.median(spelled):10.1f} us")

    cores = [open_core(url) for _ in range(FLOWS)]
    each, shared = [], []
    for _ in range(args.rounds):
        each.append(asyncio.run(concurrent_flows(cores)))
        shared.append(asyncio.run(flows_in_turn(kept)))
    print(f"{FLOWS} concurrent flows, a handle each   {statistics.median(each):10.0f} steps/s")
    print(f"  peer: one shared handle, in turn   {statistics.median(shared):10.0f} steps/s"
          f"   ({statistics.median(each) / statistics.median(shared):.2f}x)")
    print(f"  ({FLOWS} flows x {STEPS} awaited steps; {len(cores) + 1} handles on one pool of eight connections)")


if __name__ == "__main__":
    main()
