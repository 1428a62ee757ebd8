"""The end of a process that used a PostgreSQL journal, under load.

The last reference to a core's engine (and so to its journal and the
journal's connection workers) may be dropped by a worker of the shared run
time, when an awaited call ends after the program let go of its handle.
When that happens while the main thread ends the process, the journal's
teardown must not overlap the C library's exit handlers (a connection
worker that ends frees OpenSSL's state for its thread, which OpenSSL's exit
handler frees too). Each child here leaves an awaited call waiting out a
backoff and then ends, at a different moment against the backoff's end, with
more children than cores running at once.
"""
import concurrent.futures
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from journal_faults import postgres_url  # noqa: E402

CHILDREN = 48
BACKOFF_MS = 150

CHILD = textwrap.dedent("""
    import asyncio, sys, time
    from varn_core import VarnCore

    url, lead_ms = sys.argv[1], int(sys.argv[2])
    core = VarnCore()
    core.configure({"journal": url,
                    "target": {"api": {"retry": {"attempts": 2, "schedule": "fixed(%dms)"}}}})
    REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True, "args_hash": "h"}

    async def main():
        first = asyncio.get_running_loop().create_future()

        async def effect(attempt):
            if not first.done():
                first.set_result(time.monotonic())
            return {"status": "error", "class": "conn", "message": "down"}

        core.execute_async(REQUEST, effect)  # never awaited: the call outlives the loop
        return await first

    failed_at = asyncio.run(main())
    del core  # the call's task now holds the engine's last reference
    # End the program `lead_ms` before the backoff ends (negative: after).
    time.sleep(max(0.0, failed_at + %d / 1000 - lead_ms / 1000 - time.monotonic()))
    print("ending", flush=True)
""" % (BACKOFF_MS, BACKOFF_MS))


def test_ending_while_an_awaited_call_drops_the_last_journal_reference():
    url = postgres_url()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("VARN_EVENTS", None)

    def run(lead_ms):
        done = subprocess.run([sys.executable, "-c", CHILD, url, str(lead_ms)], env=env, capture_output=True,
                              text=True, timeout=120)
        return lead_ms, done.returncode, done.stdout, done.stderr

    # Ends spread from well before the backoff's end to after it, so that
    # some land while the teardown runs.
    leads = [40 - 2 * i for i in range(CHILDREN)]
    workers = 2 * (os.cpu_count() or 4)
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(run, leads))
    failures = [r for r in results if r[1] != 0 or r[2].strip() != "ending" or r[3].strip()]
    assert not failures, failures
