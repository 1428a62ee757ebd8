"""Types of the extension module varn_core (the reference is in docs/).

The build copies this file beside varn_core.abi3.so, and `pip install`
installs it there with a `varn_core-stubs` package for mypy; scripts/run-tests
checks it against the built module with mypy's stubtest.
"""
import asyncio
from collections.abc import Awaitable, Callable, Iterable, Mapping
from typing import Any, Literal, NotRequired, Required, TypedDict, final, type_check_only

__all__ = ["VarnCore", "VarnCoreError"]

# The names below, up to VarnCoreError, exist for type checkers only
# (stubtest-allowlist.txt lists them): annotate with them, don't import them
# at run time (`from __future__ import annotations` or `if TYPE_CHECKING:`).

ErrorClass = Literal["conn", "timeout", "http", "cancelled", "other"]
BreakerState = Literal["closed", "open"]

@type_check_only
class RequestEnvelope(TypedDict):
    """One outbound call, as execute() reads it."""

    # The only version the core runs (another number is an outcome VARN-E004);
    # True is not a version: the module refuses it (VARN-E003).
    v: Literal[1]
    target: str
    op: str
    idempotent: NotRequired[bool]
    args_hash: NotRequired[str | None]

# The sequence forms, (v, target, op, idempotent[, args_hash]): a tuple, or a
# list of four or five such values.
Request = (
    RequestEnvelope
    | tuple[Literal[1], str, str, bool]
    | tuple[Literal[1], str, str, bool, str | None]
    | list[int | str | bool | None]
)

@type_check_only
class AttemptOk(TypedDict):
    """A successful attempt: payload is a JSON-like value (no bytes)."""

    status: Literal["ok"]
    payload: Any

# "class" is a keyword, hence the functional form.
AttemptError = TypedDict(
    "AttemptError",
    {
        "status": Required[Literal["error"]],
        "class": Required[ErrorClass],
        "message": str,
        "http_status": int,
        # Whole milliseconds, 0 or more: a float or a negative number makes the
        # attempt a failure of class "other".
        "retry_after_ms": int,
        "original": Any,
    },
    total=False,
)

AttemptResult = AttemptOk | AttemptError

OutcomeError = TypedDict(
    "OutcomeError",
    {
        "code": str,
        "class": ErrorClass,
        "http_status": NotRequired[int],
        "message": str,
        "original": NotRequired[Any],
    },
)

@type_check_only
class Outcome(TypedDict):
    """What execute() returns and execute_async()'s future gives."""

    v: int
    result: Literal["ok", "error"]
    payload: NotRequired[Any]
    error: NotRequired[OutcomeError]
    attempts: int
    from_cache: bool
    waits_ms: list[int]
    throttled: bool
    throttle_wait_ms: int
    breaker: BreakerState
    trace_id: str
    replayed: NotRequired[bool]

@type_check_only
class TargetReport(TypedDict):
    attempts: int
    breaker_opens: int
    breaker_state: BreakerState
    cache_hits: int
    calls: int
    failures: int
    retries: int
    successes: int
    throttled: int

@type_check_only
class Report(TypedDict):
    v: int
    clock_ms: int
    targets: dict[str, TargetReport]

@type_check_only
class FlowEntry(TypedDict):
    """What enter_flow returns."""

    flow_id: str
    replay: bool
    status: Literal["running", "failed", "completed"]

@type_check_only
class FlowRow(TypedDict):
    """One flow of flows_by_entrypoint."""

    args_hash: str
    code_hash: str | None
    created_at: int
    entrypoint: str
    flow_id: str
    status: Literal["running", "completed", "failed", "dead"]
    updated_at: int

@type_check_only
class StepRow(TypedDict):
    """One step of steps_for_flow."""

    attempt: int
    ended_at: int | None
    kind: Literal["effect", "time", "random", "marker"]
    payload: Any
    started_at: int
    status: Literal["ok", "error", "running"]
    step_key: str

class VarnCoreError(Exception):
    """Misuse of the module; a call's own failure is its outcome's error."""

    code: str
    message: str

@final
class VarnCore:
    def __init__(self, paused: bool = False, journal_path: str | None = None) -> None: ...
    @property
    def persistent(self) -> bool: ...
    def configure(self, policy: Mapping[str, Any]) -> None: ...
    def execute(
        self, request: Request, effect: Callable[[int], AttemptResult], idempotency_key: str | None = None
    ) -> Outcome: ...
    # A Future, not a coroutine: await it, gather it, wait_for it or
    # ensure_future it; asyncio.create_task refuses it.
    def execute_async(
        self,
        request: Request,
        effect: Callable[[int], Awaitable[AttemptResult]],
        idempotency_key: str | None = None,
    ) -> asyncio.Future[Outcome]: ...
    def report(self) -> Report: ...
    def flush_events(self) -> None: ...
    def advance_clock(self, ms: int) -> None: ...
    def enter_flow(
        self,
        entrypoint: str,
        args_hash: str,
        code_hash: str | None = None,
        explicit_key: str | None = None,
        lease_ms: int | None = None,
    ) -> FlowEntry: ...
    def exit_flow(self, status: Literal["completed", "failed"]) -> None: ...
    def recorded_idempotency_key(self, step_key: str) -> str | None: ...
    def flows_by_entrypoint(self, entrypoint: str) -> list[FlowRow]: ...
    def steps_for_flow(self, flow_id: str) -> list[StepRow]: ...
    def resolve_target(
        self, method: str, host: str, scheme: str | None = None, port: int | None = None, path: str | None = None
    ) -> str: ...
    def layer(self, target: str, key: str) -> Any: ...
    @staticmethod
    def known_llm_hosts() -> list[tuple[str, str]]: ...
    def journal_time(self, key: str, now_ms: int) -> int: ...
    def journal_random(self, key: str, data: bytes | bytearray | memoryview | Iterable[int]) -> bytes: ...
