// The circuit breaker of one target: its state (BreakerEntry), the mode a
// breaker policy selects, and the three things that happen to it (admitting
// a call, booking a success, booking a failure), each at a given instant.
//
// A breaker opens after too many failures (count mode: `failures` in a row,
// 5 when nothing selects a mode; rate mode: a failed share of at least
// `failure_rate` among at least `min_calls` samples of the last `window` ms),
// stays open for `cooldown`, and then admits every call as a probe until an
// outcome decides: a success closes it, a failed probe re-opens it. Every
// failed probe re-opens it again (opens + 1), also when another probe already
// did; nothing limits probes to one.
//
// Pure state transitions: the engine calls them under the target's lock
// (engine_layers.cpp) and emits events and logs after releasing it.
// Not thread-safe by itself.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "policy/policy.h"
#include "runtime/clock.h"

namespace varn {

// What the breaker decided for a call that got past the caches.
enum class BreakerAdmission : std::uint8_t { admitted, probe, rejected };

// The mode a breaker policy selects, decided at each use (a configure may
// change it between two calls): count mode with `failures` as threshold when
// it is set; rate mode when `window` and `failure_rate` are both set and
// `failures` is not; count mode with threshold 5 otherwise.
struct BreakerMode {
  enum class Kind : std::uint8_t { count, rate };
  Kind kind = Kind::count;
  std::uint64_t threshold = 5;         // count mode
  DurationMs window = 0;               // rate mode
  double failure_rate = 1.0;           // rate mode, in (0, 1]
  std::uint32_t min_calls = 10;        // rate mode

  static BreakerMode of(const BreakerPolicy& policy) noexcept;
};

// One outcome in a rate-mode window.
struct BreakerSample {
  Instant at;
  bool failed = false;
};

// A target's breaker. Created by the first admission under a breaker policy
// and never removed.
struct BreakerEntry {
  // Set when the breaker opens to the opening instant plus the cooldown
  // (saturating: a cooldown too long to represent keeps it open for good);
  // cleared by a success.
  std::optional<Instant> opened_until;
  // Failures since the last success or opening (count mode).
  std::uint64_t consecutive_failures = 0;
  // Recent outcomes, oldest first (rate mode), with the number of failed ones
  // kept alongside so that the share never needs a walk of the window.
  std::deque<BreakerSample> window;
  std::uint64_t window_failures = 0;
  // How often the breaker opened; never reset.
  std::uint64_t opens = 0;

  // Open: opened_until is set and later than `now`. (After the cooldown the
  // breaker is half-open, which outcomes and the report show as closed.)
  bool is_open(Instant now) const noexcept { return opened_until && now < *opened_until; }

  // Admission at `now`: admitted while closed, rejected while open, probe once
  // the cooldown has passed. Changes nothing.
  BreakerAdmission admit(Instant now) const noexcept;

  // A call of this target succeeded at `now`. Gives true when that closed an
  // open or half-open breaker (and emptied the window).
  bool record_success(const BreakerMode& mode, Instant now);

  // A call admitted as `admission` failed at `now`. Gives true when the
  // breaker opened (a probe always re-opens it): opened_until = now +
  // cooldown, opens + 1, count and window reset.
  bool record_failure(const BreakerMode& mode, DurationMs cooldown, BreakerAdmission admission, Instant now);

 private:
  // Drops the samples that are at least `window` ms old at `now`, then appends
  // (now, failed).
  void slide_window(DurationMs window_ms, Instant now, bool failed);
  void clear_window() noexcept;
};

}  // namespace varn
