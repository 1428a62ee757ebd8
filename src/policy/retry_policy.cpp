// RetryPolicy: the default policy, the wait before the next attempt and
// whether a failure is retried at all.
#include "policy/retry_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace varn {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kU64Max - b ? kU64Max : a + b;
}

// Negative and not-a-number values give 0; values at or above 2^64 (the
// nearest double to the largest u64 is 2^64 itself) give the largest u64.
std::uint64_t to_u64_saturating(double value) noexcept {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(value);
}

// The k-th wait (k from 1) of a segment, before any hand-off.
std::uint64_t segment_wait(const ScheduleSegment& segment, std::uint64_t k) noexcept {
  if (segment.kind == ScheduleKind::fixed) return segment.delay;
  // A zero first wait stays zero. Taken literally, 0 times an infinite
  // power (factor inf, or a power that overflows after ~1000 attempts) is
  // not a number, which would give `max`: with no cap, a wait of 2^64 ms.
  if (segment.delay == 0) return 0;
  const double max = static_cast<double>(segment.max);
  const double product =
      std::pow(segment.factor, static_cast<double>(k - 1)) * static_cast<double>(segment.delay);
  const double capped = std::isnan(product) ? max : std::min(product, max);
  return to_u64_saturating(std::round(capped));  // halves away from zero
}

bool segment_jitters(const ScheduleSegment& segment) noexcept {
  return segment.kind == ScheduleKind::exp && segment.jitter;
}

// Whether every wait of an exp segment after its k-th (k >= 1) is 0. Such
// waits never grow the sum, so a bounded segment never hands off and the
// walk can stop: without this a schedule like "exp(1ms, x0.5) upTo 1s ..."
// walked every wait on every call, quadratic over a long retry run whose
// attempts follow each other at once. Only provable cases count:
// - a zero `delay` or a zero `max` waits 0 whatever the power;
// - with |factor| below 1 the products shrink, so once the k-th product is
//   under 0.5 in magnitude every later one rounds to 0. The margin below 1
//   keeps that true of the computed products (pow and the product are each
//   within about an ulp); a factor closer to 1 is walked as before.
bool exp_waits_stay_zero_after(const ScheduleSegment& segment, std::uint64_t k) noexcept {
  if (segment.delay == 0 || segment.max == 0) return true;
  constexpr double kBelowOne = 1.0 - 0x1p-50;
  if (!(std::fabs(segment.factor) <= kBelowOne)) return false;  // NaN too
  const double product =
      std::pow(segment.factor, static_cast<double>(k - 1)) * static_cast<double>(segment.delay);
  return std::fabs(product) < 0.5;
}

}  // namespace

RetryPolicy RetryPolicy::default_policy() {
  RetryPolicy policy;
  policy.attempts = 3;
  ScheduleSegment segment;
  segment.kind = ScheduleKind::exp;
  segment.delay = 200;
  segment.factor = 2.0;
  segment.max = 30'000;
  segment.jitter = true;
  policy.schedule = {segment};
  policy.on = {
      RetryCondition{RetryConditionKind::conn, std::nullopt},
      RetryCondition{RetryConditionKind::timeout, std::nullopt},
      RetryCondition{RetryConditionKind::status, 429},
      RetryCondition{RetryConditionKind::http_5xx, std::nullopt},
  };
  return policy;
}

RetryDelay RetryPolicy::delay_for_attempt(std::uint32_t attempt) const {
  if (schedule.empty()) {
    // A decoded or default policy always has a segment; a hand-built one
    // without any has no wait to give.
    return RetryDelay{};
  }
  const std::uint64_t n = std::max<std::uint64_t>(attempt, 1);
  const std::size_t last = schedule.size() - 1;

  // The walk: `segment` is the current segment, `k` the number of waits
  // taken in it, `sum` their saturating sum; `i` is the number of the wait
  // about to be computed.
  std::size_t segment = 0;
  std::uint64_t k = 0;
  std::uint64_t sum = 0;
  std::uint64_t wait = 0;
  for (std::uint64_t i = 1; i <= n;) {
    const ScheduleSegment& current = schedule[segment];
    const bool can_hand_off = segment != last && current.up_to.has_value();
    if (!can_hand_off) {
      // No hand-off can happen any more: the n-th wait is this segment's
      // (k + 1 + n - i)-th, computed directly.
      return RetryDelay{segment_wait(current, k + 1 + (n - i)), segment_jitters(current)};
    }
    const std::uint64_t up_to = *current.up_to;
    if (current.kind == ScheduleKind::fixed) {
      // Every wait is `delay`: skip to the wait that crosses `up_to`, or
      // answer at once when the n-th wait comes first. `sum` <= `up_to` here.
      const std::uint64_t d = current.delay;
      if (d == 0 || up_to == kU64Max) return RetryDelay{d, false};  // never crosses
      const std::uint64_t crossing = (up_to - sum) / d + 1;  // waits until sum > up_to
      if (n - i < crossing - 1) return RetryDelay{d, false};
      k += crossing - 1;
      sum += (crossing - 1) * d;
      i += crossing - 1;
    } else if (k > 0 && wait == 0 && exp_waits_stay_zero_after(current, k)) {
      // `wait` is this segment's k-th: 0, and so is every later one.
      return RetryDelay{0, segment_jitters(current)};
    }
    ++k;
    wait = segment_wait(current, k);
    sum = saturating_add(sum, wait);
    if (sum > up_to) {
      // Hand-off: the wait just computed is dropped for the next segment's
      // first one; segments whose first wait alone exceeds their bound are
      // passed over in the same step.
      ++segment;
      wait = segment_wait(schedule[segment], 1);
      while (segment != last && schedule[segment].up_to && wait > *schedule[segment].up_to) {
        ++segment;
        wait = segment_wait(schedule[segment], 1);
      }
      k = 1;
      sum = wait;
    }
    if (i == n) return RetryDelay{wait, segment_jitters(schedule[segment])};
    ++i;
  }
  return RetryDelay{wait, segment_jitters(schedule[segment])};
}

bool RetryPolicy::matches_failure(ErrorClass error_class,
                                  std::optional<std::uint16_t> http_status) const {
  return std::any_of(on.begin(), on.end(), [&](const RetryCondition& condition) {
    switch (condition.kind) {
      case RetryConditionKind::conn:
        return error_class == ErrorClass::conn;
      case RetryConditionKind::timeout:
        return error_class == ErrorClass::timeout;
      case RetryConditionKind::cancelled:
        return error_class == ErrorClass::cancelled;
      case RetryConditionKind::other:
        return error_class == ErrorClass::other;
      case RetryConditionKind::http_4xx:
        return error_class == ErrorClass::http && http_status && *http_status >= 400 &&
               *http_status <= 499;
      case RetryConditionKind::http_5xx:
        return error_class == ErrorClass::http && http_status && *http_status >= 500 &&
               *http_status <= 599;
      case RetryConditionKind::status:
        return error_class == ErrorClass::http && http_status && condition.code &&
               *http_status == *condition.code;
    }
    return false;
  });
}

}  // namespace varn
