// The decisions of the attempt loop, as plain functions: after a failed
// attempt, whether the call ends (and with which code) or retries, and how
// long it waits before the next attempt. The loop itself runs inside the
// call's coroutine (Engine::execute); these hold its rules.
#pragma once

#include <cstdint>
#include <optional>

#include "policy/policy.h"
#include "records/attempt_result.h"
#include "records/call_outcome.h"
#include "records/error_code.h"

namespace varn {

// After attempt `attempt` of `retry.attempts` failed with `error`, in this
// order: a class and status that `retry.on` does not match end the call with
// VARN-E015; the last allowed attempt ends it with VARN-E010; a call that is
// not idempotent ends with VARN-E014; otherwise none: retry.
std::optional<ErrorCode> decide_after_failure(const RetryPolicy& retry, std::uint32_t attempt, bool idempotent,
                                              const AttemptError& error);

// The wait after failed attempt `attempt`: the schedule's wait, jittered to a
// uniform value in [wait / 2, wait] when the schedule asks for it and the
// wait is not 0, then raised to `retry_after_ms` (never jittered, never
// shortening a longer wait).
std::uint64_t backoff_wait(const RetryPolicy& retry, std::uint32_t attempt,
                           std::optional<std::uint64_t> retry_after_ms);

// The outcome's attempts + 1, saturating at 2^32 - 1 (poll cycles keep
// adding to it).
inline void count_attempt(CallOutcome& outcome) noexcept {
  if (outcome.attempts != UINT32_MAX) ++outcome.attempts;
}

}  // namespace varn
