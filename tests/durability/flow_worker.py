"""One run of a durable flow, in its own interpreter, for the durability
tests (test_durability.py starts it; never imported by the tests).

The flow has one step per letter of --plan: "s" a synchronous call, "a" an
awaited call, "t" a clock read (journal_time), "r" a random draw
(journal_random). Before each call the worker asks for the recorded
idempotency key of the step (or makes a new one); the call's effect appends
an "exec" line to the ledger (one O_APPEND write) and returns a payload
derived from the step; after each step the worker appends a "done" line with
`replayed` and the value it got. --kill STEP:POINT kills the worker itself
with SIGKILL at that point of that step.

The core's journal warnings (a step or value not journaled) reach the
ledger as "journal-warning" lines through Python's logging.

Exit status: 0 flow completed, 10 entry refused (VARN-E030), 11 entry refused
(VARN-E032), 12 a live step was refused (VARN-E030) and exit_flow did not
complete the flow, 13 a step was refused because the journal failed (the
flow is left to a resume), 1 anything else. The last stdout line is a JSON
summary.
"""
import argparse
import asyncio
import hashlib
import json
import logging
import os
import signal
import sys
import time
import uuid

from varn_core import VarnCore, VarnCoreError

KILL_POINTS = ("before-effect", "in-effect", "after-call", "before-value", "after-value")


class Ledger:
    def __init__(self, path, flow):
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self.flow = flow

    def write(self, event, **fields):
        line = json.dumps({"ev": event, "flow": self.flow, "pid": os.getpid(), **fields}, sort_keys=True)
        os.write(self.fd, (line + "\n").encode())


class LedgerHandler(logging.Handler):
    def __init__(self, ledger):
        super().__init__(logging.WARNING)
        self.ledger = ledger

    def emit(self, record):
        fields = getattr(record, "varn_fields", {})
        self.ledger.write("journal-warning", message=record.getMessage(), seq=fields.get("seq"))


def payload_of(flow, step):
    return {"step": step, "digest": hashlib.sha256(f"{flow}:{step}".encode()).hexdigest()[:16]}


def die():
    os.kill(os.getpid(), signal.SIGKILL)


def wait_for_file(path):
    while not os.path.exists(path):
        time.sleep(0.001)


def open_core(journal):
    if journal.startswith(("postgres://", "postgresql://")):
        core = VarnCore()
        core.configure({"journal": journal})
        return core
    return VarnCore(journal_path=journal)


def enter(core, args, ledger):
    """enter_flow, retried on VARN-E030 until the earlier lease lapses
    (unless --once); the summary and exit status when refused."""
    deadline = time.monotonic() + args.enter_timeout
    while True:
        try:
            info = core.enter_flow(args.entrypoint, "args", lease_ms=args.lease_ms)
            ledger.write("entered", status=info["status"])
            return None
        except VarnCoreError as error:
            if error.code == "VARN-E030" and not args.once and time.monotonic() < deadline:
                time.sleep(0.02)
                continue
            ledger.write("refused", code=error.code, message=error.message)
            status = {"VARN-E030": 10, "VARN-E032": 11}.get(error.code, 1)
            return status, {"refused": error.code, "message": error.message}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--journal", required=True)
    parser.add_argument("--entrypoint", required=True)
    parser.add_argument("--plan", required=True)
    parser.add_argument("--ledger", required=True)
    parser.add_argument("--lease-ms", type=int, default=300)
    parser.add_argument("--kill", default="")
    parser.add_argument("--once", action="store_true", help="one enter_flow, no retry")
    parser.add_argument("--go-file", default="",
                        help="wait for this file before entering (first making {go-file}.ready-{pid})")
    parser.add_argument("--slow-step", type=int, default=0)
    parser.add_argument("--slow-ms", type=int, default=0)
    parser.add_argument("--hold-file", default="", help="wait for this file before --hold-step")
    parser.add_argument("--hold-step", type=int, default=0, help="a step number; 0: exit_flow")
    parser.add_argument("--enter-timeout", type=float, default=20.0)
    parser.add_argument("--pause-ms", type=int, default=0, help="between steps")
    args = parser.parse_args()

    kill_step, kill_point = 0, ""
    if args.kill:
        step_text, kill_point = args.kill.split(":")
        kill_step = int(step_text)
        assert kill_point in KILL_POINTS, kill_point
    ledger = Ledger(args.ledger, args.entrypoint)
    logging.getLogger("varn_core").addHandler(LedgerHandler(ledger))
    core = open_core(args.journal)
    if args.go_file:
        # Up and waiting: the driver releases its racers once all are.
        with open(f"{args.go_file}.ready-{os.getpid()}", "w"):
            pass
        wait_for_file(args.go_file)
    refused = enter(core, args, ledger)
    if refused:
        print(json.dumps(refused[1]))
        return refused[0]

    def kill_here(step, point):
        if step == kill_step and point == kill_point:
            die()

    def effect_for(step):
        def record():
            ledger.write("exec", step=step, key=keys[step])
            kill_here(step, "in-effect")
            if step == args.slow_step:
                time.sleep(args.slow_ms / 1000)
            return {"status": "ok", "payload": payload_of(args.entrypoint, step)}
        return record

    keys = {}
    lease_lost = False
    journal_failed = False

    async def run_steps():
        nonlocal lease_lost, journal_failed
        for step, letter in enumerate(args.plan, start=1):
            if args.pause_ms and step > 1:
                time.sleep(args.pause_ms / 1000)
            if args.hold_file and args.hold_step == step:
                wait_for_file(args.hold_file)
            if letter in "sa":
                step_key = f"svc#{step}"
                keys[step] = core.recorded_idempotency_key(step_key) or str(uuid.uuid4())
                kill_here(step, "before-effect")
                request = {"v": 1, "target": "svc", "op": f"POST /step/{step}", "idempotent": True,
                           "args_hash": str(step)}
                record = effect_for(step)
                if letter == "s":
                    outcome = core.execute(request, lambda attempt: record(), keys[step])
                else:
                    async def effect(attempt, record=record):
                        return record()
                    outcome = await core.execute_async(request, effect, keys[step])
                kill_here(step, "after-call")
                if outcome["result"] != "ok":
                    ledger.write("step-error", step=step, error=outcome["error"], attempts=outcome["attempts"])
                    lease_lost = outcome["error"]["code"] == "VARN-E030"
                    journal_failed = not lease_lost
                    return
                ledger.write("done", step=step, kind="call", replayed=outcome["replayed"], key=keys[step],
                             value=outcome["payload"])
            else:
                kill_here(step, "before-value")
                if letter == "t":
                    value = core.journal_time(f"time#{step}", int(time.time() * 1000))
                else:
                    value = core.journal_random(f"random#{step}", os.urandom(8)).hex()
                kill_here(step, "after-value")
                ledger.write("done", step=step, kind="time" if letter == "t" else "random", value=value)

    asyncio.run(run_steps())
    if journal_failed:
        print(json.dumps({"journal_failed": True}))
        return 13
    if args.hold_file and args.hold_step == 0:
        wait_for_file(args.hold_file)
    try:
        core.exit_flow("failed" if lease_lost else "completed")
    except VarnCoreError as error:
        ledger.write("exit-refused", code=error.code, message=error.message)
        print(json.dumps({"exit_refused": error.code, "message": error.message}))
        return 12
    if lease_lost:
        print(json.dumps({"lease_lost": True}))
        return 1
    ledger.write("completed")
    print(json.dumps({"completed": True}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
