"""End-to-end figures of the Python binding, beside their floors and peers.

Run with the module built (scripts/build plain):

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py

One run; the feed is off unless a line says otherwise. Absolute times vary
with the machine's load; compare a line with its floor from the same run.
"""
import asyncio
import os
import tempfile
import threading
import time

import varn_core

REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True, "args_hash": "h"}
OK = {"status": "ok", "payload": 1}
POLICY = {"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(1ms)"},
                             "breaker": {"failures": 5, "cooldown": "1s"}, "rate": "10000000/s"}}}


def effect(attempt):
    return OK


def per_call_us(fn, n):
    for _ in range(min(n // 10, 10000)):
        fn()
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n * 1e6


def line(name, value, unit, floor=None):
    floor_text = f"   (floor: {floor[0]} {floor[1]:.3f} {unit})" if floor else ""
    print(f"{name:<52} {value:10.3f} {unit}{floor_text}")


def sync_figures():
    os.environ["VARN_EVENTS"] = "off"
    core = varn_core.VarnCore()
    core.configure(POLICY)
    n = 200_000
    bare = per_call_us(lambda: effect(1), n)
    line("bare effect call", bare, "us")
    full = per_call_us(lambda: core.execute(REQUEST, effect), n)
    line("execute, retry+breaker+rate, ok effect", full, "us", ("bare call", bare))

    # The budget of that call. A call made inside an effect runs once
    # directly: argument parsing, request decode, the effect call and its
    # result read, the outcome dict, but no lock, block_on or engine layer.
    # Its floor: the bare call plus a copy of an outcome-sized dict.
    nested = []

    def outer(attempt):
        nested.append(per_call_us(lambda: core.execute(REQUEST, effect), n))
        return OK

    core.execute(REQUEST, outer)
    outcome = core.execute(REQUEST, effect)
    dict_floor = per_call_us(lambda: (effect(1), outcome.copy()), n)
    line("  of which: decode, effect, result read, dict", nested[0], "us", ("bare call + dict copy", dict_floor))
    line("  of which: locks, block_on, engine layers", full - nested[0], "us")

    import backoff
    import circuitbreaker
    import tenacity

    retrying = tenacity.Retrying(stop=tenacity.stop_after_attempt(3), wait=tenacity.wait_fixed(0.001))
    line("peer: tenacity Retrying(effect)", per_call_us(lambda: retrying(effect, 1), n // 4), "us")
    backed = backoff.on_exception(backoff.constant, Exception, max_tries=3, interval=0.001)(effect)
    line("peer: backoff.on_exception(effect)", per_call_us(lambda: backed(1), n), "us")
    broken = circuitbreaker.circuit(failure_threshold=5, recovery_timeout=1)(effect)
    line("peer: circuitbreaker.circuit(effect)", per_call_us(lambda: broken(1), n), "us")

    stop = threading.Event()

    def busy():
        x = 0
        while not stop.is_set():
            x += 1

    thread = threading.Thread(target=busy)
    thread.start()
    try:
        line("execute beside a busy Python thread", per_call_us(lambda: core.execute(REQUEST, effect), n // 10),
             "us", ("bare call beside it", per_call_us(lambda: effect(1), n // 10)))
    finally:
        stop.set()
        thread.join()

    with tempfile.TemporaryDirectory() as feed_root:
        here = os.getcwd()
        os.chdir(feed_root)
        os.environ["VARN_EVENTS"] = "1"
        try:
            fed = varn_core.VarnCore()
            fed.configure(POLICY)
            line("execute with the event feed on", per_call_us(lambda: fed.execute(REQUEST, effect), n // 4), "us")
            fed.flush_events()
        finally:
            os.environ["VARN_EVENTS"] = "off"
            os.chdir(here)


def async_figures():
    """Awaited calls beside tenacity's AsyncRetrying, the peer every asyncio
    user knows, with the same retry policy and an effect that succeeds at
    once: the sequential time, the process CPU per sequential call (every
    thread's, so work handed to other threads counts), and the gathered
    throughput on one loop."""
    import tenacity

    # The retry policy tenacity is given below, and nothing else.
    core = varn_core.VarnCore()
    core.configure({"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(1ms)"}}}})

    async def effect_async(attempt):
        return OK

    async def tenacity_call():
        async for attempt in tenacity.AsyncRetrying(stop=tenacity.stop_after_attempt(3),
                                                     wait=tenacity.wait_fixed(0.001)):
            with attempt:
                return await effect_async(1)

    async def varn_call():
        return await core.execute_async(REQUEST, effect_async)

    async def sequential(call, m):
        for _ in range(m // 10):
            await call()
        cpu, wall = time.process_time(), time.perf_counter()
        for _ in range(m):
            await call()
        return (time.perf_counter() - wall) / m * 1e6, (time.process_time() - cpu) / m * 1e6

    async def gathered(call, n):
        await asyncio.gather(*[call() for _ in range(n // 10)])
        cpu, start = time.process_time(), time.perf_counter()
        await asyncio.gather(*[call() for _ in range(n)])
        return n / (time.perf_counter() - start) / 1000, (time.process_time() - cpu) / n * 1e6

    async def main():
        m, n = 20_000, 20_000
        bare_seq, _ = await sequential(lambda: effect_async(1), m)
        # Alternate the two, best of three each, so that both see the same load.
        figures = {"varn": [], "tenacity": []}
        for _ in range(3):
            for name, call in (("varn", varn_call), ("tenacity", tenacity_call)):
                seq, cpu = await sequential(call, m)
                rate, gathered_cpu = await gathered(call, n)
                figures[name].append((seq, cpu, rate, gathered_cpu))
        best = {name: (min(f[0] for f in rows), min(f[1] for f in rows), max(f[2] for f in rows),
                       min(f[3] for f in rows))
                for name, rows in figures.items()}
        (v_seq, v_cpu, v_rate, v_gcpu), (t_seq, t_cpu, t_rate, t_gcpu) = best["varn"], best["tenacity"]
        line("execute_async sequential", v_seq, "us", ("tenacity AsyncRetrying", t_seq))
        line("execute_async process CPU per sequential call", v_cpu, "us", ("tenacity AsyncRetrying", t_cpu))
        line("execute_async gathered, calls/s (x1000)", v_rate, "k/s", ("tenacity AsyncRetrying", t_rate))
        # On a loaded machine the wall-clock figures move with the load; the
        # CPU figures much less.
        line("execute_async process CPU per gathered call", v_gcpu, "us", ("tenacity AsyncRetrying", t_gcpu))
        line("bare await sequential", bare_seq, "us")
        print(f"ratios to tenacity (goals): sequential x{v_seq / t_seq:.2f} (<= 1.5), "
              f"CPU x{v_cpu / t_cpu:.2f} (<= 1.5), gathered x{v_rate / t_rate:.2f} (>= 1.0)")

    asyncio.run(main())


if __name__ == "__main__":
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    sync_figures()
    async_figures()
