"""The main job: a small program driving the native core end to end.

Run through scripts/main, which builds the module first. Everything happens
offline in a temporary directory, against a flaky HTTP service on 127.0.0.1
and a small adapter that turns a urllib request into the core's envelope and
effect. Each layer acts visibly: retries, a Retry-After honoured, a cache hit,
a throttled call, the breaker opening on an outage, refusing, probing and
closing again, a poll to a terminal state; then a paused clock whose backoff
takes no real time, gathered awaited calls, a durable flow killed and
resumed, and the live event feed's counts.
"""
import asyncio
import collections
import http.server
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import varn_core

POLICY = {
    "defaults": {"outbound": {"timeout": "2s",
                              "retry": {"attempts": 4, "schedule": "fixed(50ms)", "on": ["conn", "429", "5xx"]}}},
    # Pattern keys: one host, a policy per path.
    "target": {
        "127.0.0.1/cached/*": {"cache": {"ttl": "10s"}},
        "127.0.0.1/limited/*": {"rate": "4/s"},
        "127.0.0.1/outage/*": {"retry": {"attempts": 1}, "breaker": {"failures": 3, "cooldown": "1s"}},
        "127.0.0.1/jobs/*": {"poll": {"interval": "100ms", "deadline": "5s",
                                      "until": {"field": "state", "terminal": ["done", "failed"]}}},
    },
}


class FlakyService(http.server.BaseHTTPRequestHandler):
    """/flaky/*: 503 (Retry-After: 0) twice per path, then 200. /busy: 429 with
    Retry-After: 1 once, then 200. /outage/*: 503 while `outage` is set.
    /jobs/*: {"state": "running"} twice per path, then {"state": "done"}.
    Anything else: 200."""
    seen = collections.Counter()
    by_idempotency_key = collections.Counter()
    outage = threading.Event()
    lock = threading.Lock()

    def do_GET(self):
        key = self.path
        with self.lock:
            self.seen[key] += 1
            count = self.seen[key]
            if self.headers.get("Idempotency-Key"):
                self.by_idempotency_key[self.headers["Idempotency-Key"]] += 1
        if key.startswith("/flaky") and count <= 2:
            return self.reply(503, headers={"Retry-After": "0"})
        if key == "/busy" and count == 1:
            return self.reply(429, headers={"Retry-After": "1"})
        if key.startswith("/outage") and self.outage.is_set():
            return self.reply(503)
        if key.startswith("/jobs"):
            return self.reply(200, {"job": key, "state": "running" if count <= 2 else "done"})
        self.reply(200, {"path": key, "served_after": count})

    def reply(self, status, body=None, headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if body is None:
            self.end_headers()
            return
        data = json.dumps(body).encode()
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class Adapter:
    """What a front end does per outbound call: resolve the target, build the
    envelope and an effect that performs the request and classifies failures."""

    def __init__(self, core):
        self.core = core

    def envelope(self, method, url):
        parts = urllib.parse.urlsplit(url)
        target = self.core.resolve_target(method, parts.hostname, parts.scheme, parts.port, parts.path)
        return {"v": 1, "target": target, "op": f"{method} {parts.path}", "idempotent": method == "GET",
                "args_hash": parts.path}

    @staticmethod
    def effect(method, url):
        def attempt(n):
            try:
                with urllib.request.urlopen(urllib.request.Request(url, method=method), timeout=2) as response:
                    return {"status": "ok", "payload": json.loads(response.read())}
            except urllib.error.HTTPError as error:
                retry_after = error.headers.get("Retry-After")
                return {"status": "error", "class": "http", "http_status": error.code,
                        "retry_after_ms": int(float(retry_after) * 1000) if retry_after else None,
                        "message": f"HTTP {error.code}"}
            except OSError as error:
                return {"status": "error", "class": "conn", "message": str(error)}
        return attempt

    def get(self, url):
        return self.core.execute(self.envelope("GET", url), self.effect("GET", url))


def show(label, outcome):
    flags = [name for name in ("from_cache", "throttled") if outcome[name]]
    if outcome["throttled"]:
        flags[-1] += f"({outcome['throttle_wait_ms']}ms)"
    extra = outcome.get("payload") if outcome["result"] == "ok" else outcome["error"]["message"]
    print(f"  {label:<22} {outcome['result']:<5} attempts={outcome['attempts']} waits={outcome['waits_ms']} "
          f"breaker={outcome['breaker']} {' '.join(flags)}  {extra}")


def main():
    with tempfile.TemporaryDirectory(prefix="varn-main-") as workdir:
        os.chdir(workdir)
        run(pathlib.Path(workdir))


def run(workdir):
    started = time.monotonic()
    os.environ["VARN_EVENTS"] = "1"  # the live feed goes to .varn/events/ here

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FlakyService)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"

    core = varn_core.VarnCore()
    core.configure(POLICY)
    adapter = Adapter(core)
    print(f"varn_core {varn_core.__file__}")
    print(f"service at {base}; GET /cached/a goes to target {adapter.envelope('GET', base + '/cached/a')['target']!r}, "
          f"GET /x to {adapter.envelope('GET', base + '/x')['target']!r} (the outbound defaults)")

    print("retries (503 twice, then 200), Retry-After honoured (429 asking for 1 s), a closed port:")
    show("GET /flaky/a", adapter.get(base + "/flaky/a"))
    show("GET /busy", adapter.get(base + "/busy"))
    show("GET closed port", adapter.get("http://127.0.0.1:9/nothing"))

    print("response cache (ttl 10 s): the second call is served without a request:")
    show("GET /cached/a", adapter.get(base + "/cached/a"))
    show("GET /cached/a again", adapter.get(base + "/cached/a"))

    print("rate limit (4/s): a burst of four goes through, then each call waits its turn:")
    for i in range(8):
        show(f"GET /limited/{i}", adapter.get(f"{base}/limited/{i}"))

    print("circuit breaker (3 failures in a row, cooldown 1 s) through an outage:")
    FlakyService.outage.set()
    for i in range(4):  # three failures open it, the fourth call is refused without a request
        show(f"GET /outage/{i} (down)", adapter.get(f"{base}/outage/{i}"))
    FlakyService.outage.clear()
    time.sleep(1.05)  # the cooldown passes: the next call is a probe, and its success closes the breaker
    show("GET /outage/4 (probe)", adapter.get(f"{base}/outage/4"))
    show("GET /outage/5", adapter.get(f"{base}/outage/5"))

    print("polling (every 100 ms until state is done or failed):")
    show("GET /jobs/1", adapter.get(base + "/jobs/1"))

    print("paused clock (backoff of 10 s per retry, in no real time):")
    paused = varn_core.VarnCore(paused=True)
    paused.configure({"target": {"slow": {"retry": {"attempts": 3, "schedule": "fixed(10s)"}}}})
    calls = iter([{"status": "error", "class": "conn", "message": "refused"}] * 2 +
                 [{"status": "ok", "payload": "third time lucky"}])
    tick = time.monotonic()
    show("slow", paused.execute({"v": 1, "target": "slow", "op": "GET /", "idempotent": True},
                                lambda n: next(calls)))
    paused.advance_clock(1500)
    print(f"  real time taken: {time.monotonic() - tick:.3f}s")

    print("gathered awaited calls:")

    async def gathered():
        async def effect(n):
            await asyncio.sleep(0.01)
            return {"status": "ok", "payload": n}
        tick = time.monotonic()
        outcomes = await asyncio.gather(*[
            core.execute_async({"v": 1, "target": "batch", "op": f"GET /{i}", "idempotent": True}, effect)
            for i in range(200)])
        return outcomes, time.monotonic() - tick

    outcomes, took = asyncio.run(gathered())
    print(f"  {sum(o['result'] == 'ok' for o in outcomes)} of {len(outcomes)} ok in {took:.3f}s "
          f"(each effect sleeps 10 ms, so they ran side by side)")

    durable_flow(base, workdir)

    core.flush_events()
    paused.flush_events()
    print("live event feed (one file per handle):")
    for feed in sorted((workdir / ".varn" / "events").glob("*.ndjson")):
        counts = collections.Counter(json.loads(line)["event"] for line in feed.read_text().splitlines())
        print(f"  {feed.name}: " + ", ".join(f"{name}={count}" for name, count in sorted(counts.items())))
    print("report (the handle's counters per target):")
    for target, stats in core.report()["targets"].items():
        print(f"  {target:<20} calls={stats['calls']} attempts={stats['attempts']} retries={stats['retries']} "
              f"successes={stats['successes']} failures={stats['failures']} cache_hits={stats['cache_hits']} "
              f"throttled={stats['throttled']} breaker={stats['breaker_state']} "
              f"breaker_opens={stats['breaker_opens']}")
    server.shutdown()
    print(f"done in {time.monotonic() - started:.2f}s")


def durable_flow(base, workdir):
    """examples/durable_flow.py as a child: killed inside step 3, then rerun."""
    print("durable flow (child killed inside step 3, then rerun):")
    script = pathlib.Path(__file__).with_name("durable_flow.py")
    journal = str(workdir / ".varn" / "journal.db")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("VARN_EVENTS", None)
    child_dir = workdir / "flow-child"  # no .varn here: the children write no feed
    child_dir.mkdir()
    runs = [subprocess.run([sys.executable, str(script), base, journal, *extra], env=env, cwd=child_dir,
                           capture_output=True, text=True, timeout=60) for extra in (["--die-in-step", "3"], [])]
    assert runs[0].returncode == -signal.SIGKILL and runs[1].returncode == 0, runs[1].stderr
    first = {line["step"]: line for line in map(json.loads, runs[0].stdout.splitlines()) if "step" in line}
    lines = [json.loads(line) for line in runs[1].stdout.splitlines()]
    sent = FlakyService.by_idempotency_key
    for step in (line for line in lines if "step" in line):
        # A replayed step sent nothing in this run: its requests are the first run's.
        key = first[step["step"]]["key"] if step["replayed"] else step["key"]
        how = ("replayed, not sent again" if step["replayed"] else
               "re-sent with its first key" if sent[key] > 1 else "executed once")
        print(f"  step {step['step']}: {how:<26} requests with its idempotency key: {sent[key]}")
    print("  history: " + ", ".join(f"{row['history']['step_key']}={row['history']['status']}"
                                    for row in lines if "history" in row))


if __name__ == "__main__":
    main()
