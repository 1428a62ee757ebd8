/*
 * Implements the attempt loop's rules as stateless functions of the retry policy, attempt number
 * and failure.
 */
#include "engine/attempts.h"

#include <algorithm>

#include "support/fast_random.h"

namespace varn {

std::optional<ErrorCode> decide_after_failure(const RetryPolicy& retry, std::uint32_t attempt, bool idempotent,
                                              const AttemptError& error) {
  if (!retry.matches_failure(error.error_class, error.http_status)) return ErrorCode::E015;
  // Equality, not >=: with attempts 3, attempt 3 ends with E010, while attempts 1 and 2 reach the
  // idempotency check.
  if (attempt == retry.attempts) return ErrorCode::E010;
  if (!idempotent) return ErrorCode::E014;
  return std::nullopt;
}

std::uint64_t backoff_wait(const RetryPolicy& retry, std::uint32_t attempt,
                           std::optional<std::uint64_t> retry_after_ms) {
  const RetryDelay delay = retry.delay_for_attempt(attempt);
  std::uint64_t wait = delay.wait_ms;
  if (delay.jitter && wait > 0) wait = fast_random_between(wait / 2, wait);
  // E.g. a wait of 800 jittered into [400, 800], then a Retry-After of 1000 raises it to 1000.
  if (retry_after_ms) wait = std::max(wait, *retry_after_ms);
  return wait;
}

}  // namespace varn
