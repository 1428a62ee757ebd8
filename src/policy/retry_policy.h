// How a target retries, and the arithmetic of retrying that the attempt loop
// runs on it: the wait before the next attempt, whether a failure is retried
// at all, and the policy a call runs under when no layer sets one. Every
// operation here is pure: the attempt loop owns the clock, the jitter draw
// and the Retry-After rule.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "policy/grammar.h"
#include "records/error_code.h"

namespace varn {

// The wait before the next attempt and whether the caller should jitter it.
struct RetryDelay {
  std::uint64_t wait_ms = 0;
  bool jitter = false;

  friend bool operator==(const RetryDelay&, const RetryDelay&) = default;
};

// `attempts` counts every attempt, the first included (nonzero); `schedule`
// gives the waits; `on` lists the failures that are retried, in the order
// written. Absent members of a written `retry` section are taken one by one
// from default_policy(). A value-initialised RetryPolicy has an empty
// schedule and is not a usable policy: start from default_policy().
struct RetryPolicy {
  std::uint32_t attempts = 3;
  RetrySchedule schedule;
  std::vector<RetryCondition> on;

  // 3 attempts, "exp(200ms, x2, max 30s, jitter)", on conn, timeout, 429,
  // 5xx. Also what a call runs under when no layer sets `retry`.
  static RetryPolicy default_policy();

  // The wait after attempt `attempt` (from 1; 0 counts as 1) failed, walking
  // the schedule's segments and their `up_to` hand-offs. Never fails.
  RetryDelay delay_for_attempt(std::uint32_t attempt) const;

  // True when one of `on` matches a failure of `error_class` with the given
  // HTTP status (status conditions match class http only).
  bool matches_failure(ErrorClass error_class, std::optional<std::uint16_t> http_status) const;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

}  // namespace varn
