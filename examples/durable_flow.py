"""A durable flow against the example's local service, run as a child of
examples/main.py: five calls, each sending an Idempotency-Key, plus a clock
read. With --die-in-step N the process kills itself (SIGKILL) inside step N,
right after the request went out; the next run resumes the flow: the steps
recorded before are replayed from the journal without a request, step N is
sent again with the key it was first sent with, the rest run once.

usage: durable_flow.py BASE_URL JOURNAL_PATH [--die-in-step N]
Prints one JSON line per step, then the journal's history rows.
"""
import json
import os
import signal
import sys
import time
import urllib.request
import uuid

from varn_core import VarnCore, VarnCoreError

STEPS = 5


def main():
    base, journal = sys.argv[1], sys.argv[2]
    die_in = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--die-in-step" else 0
    core = VarnCore(journal_path=journal)
    deadline = time.monotonic() + 10
    while True:  # a killed run's lease lapses after lease_ms
        try:
            flow = core.enter_flow("place_order", "order-7", lease_ms=500)
            break
        except VarnCoreError as error:
            if error.code != "VARN-E030" or time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    started = core.journal_time("started", int(time.time() * 1000))
    print(json.dumps({"entered": flow, "started_ms": started}), flush=True)

    for step in range(1, STEPS + 1):
        path = f"/orders/7/step/{step}"
        request = {"v": 1, "target": "orders", "op": f"POST {path}", "idempotent": True, "args_hash": path}
        # The same step key the flow derives: a crashed call's key comes back.
        key = core.recorded_idempotency_key(f"orders#{path}") or str(uuid.uuid4())

        def effect(attempt, path=path, key=key, step=step):
            sent = urllib.request.Request(base + path, headers={"Idempotency-Key": key})
            with urllib.request.urlopen(sent, timeout=2) as response:
                body = json.loads(response.read())
            if step == die_in:
                os.kill(os.getpid(), signal.SIGKILL)  # the request went out, its outcome is lost
            return {"status": "ok", "payload": body}

        outcome = core.execute(request, effect, key)
        print(json.dumps({"step": step, "key": key, "replayed": outcome["replayed"], "result": outcome["result"]}),
              flush=True)
    core.exit_flow("completed")
    for row in core.steps_for_flow(flow["flow_id"]):
        print(json.dumps({"history": row}), flush=True)


if __name__ == "__main__":
    main()
