"""A small typed program: scripts/run-tests checks it with mypy against the
installed stubs (varn_core.pyi) and runs it."""
from __future__ import annotations

import asyncio
from typing import TYPE_CHECKING

from varn_core import VarnCore, VarnCoreError

if TYPE_CHECKING:  # these names exist for type checkers only
    from varn_core import AttemptResult, Outcome, RequestEnvelope

core = VarnCore(paused=True)
core.configure({"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(100ms)", "on": ["5xx"]}}}})
request: RequestEnvelope = {"v": 1, "target": "api", "op": "GET /items", "idempotent": True, "args_hash": "items"}


def effect(attempt: int) -> AttemptResult:
    if attempt == 1:
        return {"status": "error", "class": "http", "http_status": 503, "retry_after_ms": 200}
    return {"status": "ok", "payload": {"items": [1, 2]}}


async def fetch(attempt: int) -> AttemptResult:
    await asyncio.sleep(0)
    return {"status": "ok", "payload": attempt}


def items(outcome: Outcome) -> list[int]:
    if outcome["result"] == "error":
        error = outcome["error"]
        raise RuntimeError(f"{error['code']} ({error['class']}): {error['message']}")
    found: list[int] = outcome["payload"]["items"]
    return found


async def gathered() -> list[Outcome]:
    # execute_async returns a Future: gather, await or wait_for it (not create_task).
    outcomes: list[Outcome] = await asyncio.gather(*[core.execute_async(request, fetch) for _ in range(3)])
    return outcomes


outcome = core.execute(request, effect)
assert items(outcome) == [1, 2] and outcome["waits_ms"] == [200]
assert [o["payload"] for o in asyncio.run(gathered())] == [1, 1, 1]
assert core.report()["targets"]["api"]["calls"] == 4

try:
    core.advance_clock(-1)
except OverflowError:
    pass
try:
    core.configure({"target": {"api": {"timeout": "soon"}}})
except VarnCoreError as error:
    code: str = error.code
    assert code == "VARN-E001" and error.message.startswith("policy invalid")
print("typed_client: ok")
