/*
 * Implements the breaker's transitions: of picks count or rate mode from a policy, admit only
 * reads opened_until, and record_success and record_failure update the counters and window. Rate
 * mode keeps a deque of samples pruned by age at each booking, with window_failures kept in step
 * so the failed share needs no walk.
 */
#include "engine/breaker.h"

namespace varn {

namespace {

constexpr std::uint64_t kDefaultThreshold = 5;
constexpr std::uint32_t kDefaultMinCalls = 10;

// Whole milliseconds from `from` to `to`, 0 when `to` is not later.
std::uint64_t age_ms(Instant from, Instant to) noexcept {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

BreakerMode BreakerMode::of(const BreakerPolicy& policy) noexcept {
  BreakerMode mode;
  // failures wins: a policy that sets it alongside window and failure_rate still gets count mode.
  if (policy.failures) {
    mode.threshold = *policy.failures;
  } else if (policy.window && policy.failure_rate) {
    mode.kind = Kind::rate;
    mode.window = *policy.window;
    mode.failure_rate = *policy.failure_rate;
    mode.min_calls = policy.min_calls.value_or(kDefaultMinCalls);
  } else {
    mode.threshold = kDefaultThreshold;
  }
  return mode;
}

BreakerAdmission BreakerEntry::admit(Instant now) const noexcept {
  if (!opened_until) return BreakerAdmission::admitted;
  // At exactly opened_until the cooldown counts as passed and the call becomes a probe.
  return now < *opened_until ? BreakerAdmission::rejected : BreakerAdmission::probe;
}

bool BreakerEntry::record_success(const BreakerMode& mode, Instant now) {
  consecutive_failures = 0;
  if (opened_until) {
    opened_until.reset();
    clear_window();
    return true;
  }
  if (mode.kind == BreakerMode::Kind::rate) slide_window(mode.window, now, false);
  return false;
}

bool BreakerEntry::record_failure(const BreakerMode& mode, DurationMs cooldown, BreakerAdmission admission,
                                  Instant now) {
  bool opens_now = false;
  // A failed probe reopens whatever the counts, even if another probe already reopened it.
  if (admission == BreakerAdmission::probe) {
    opens_now = true;
  } else if (mode.kind == BreakerMode::Kind::count) {
    if (consecutive_failures != UINT64_MAX) ++consecutive_failures;
    opens_now = consecutive_failures >= mode.threshold;
  } else {
    slide_window(mode.window, now, true);
    const auto n = static_cast<std::uint64_t>(window.size());
    // E.g. min_calls 10, rate 0.5: 10 samples with 5 failures open it; 9 samples never do.
    opens_now = n >= mode.min_calls &&
                static_cast<double>(window_failures) / static_cast<double>(n) >= mode.failure_rate;
  }
  if (!opens_now) return false;
  opened_until = saturating_add(now, duration_from_ms(cooldown));
  if (opens != UINT64_MAX) ++opens;
  consecutive_failures = 0;
  clear_window();
  return true;
}

void BreakerEntry::slide_window(DurationMs window_ms, Instant now, bool failed) {
  // Samples exactly window ms old are dropped, so a 1000 ms window keeps those under one second
  // old.
  while (!window.empty() && age_ms(window.front().at, now) >= window_ms) {
    if (window.front().failed) --window_failures;
    window.pop_front();
  }
  window.push_back(BreakerSample{now, failed});
  if (failed) ++window_failures;
}

void BreakerEntry::clear_window() noexcept {
  window.clear();
  window_failures = 0;
}

}  // namespace varn
