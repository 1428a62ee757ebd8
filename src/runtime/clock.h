// Clocks of the run time: the real (steady) clock and a paused clock that a
// test harness moves by hand.
//
// Both kinds count on the same time base, the steady clock: a paused clock
// starts at the steady-clock instant at which it was made and then moves only
// when told to. Instants of the two kinds can therefore be compared and
// subtracted; the engine takes its clock origin on its handle's (possibly
// paused) clock and may later read "now" on the shared run time's real clock.
//
// runtime_now() is "now" on the clock of the run time that the calling thread
// is driving (a CurrentThreadRuntime inside block_on, a SharedRuntime worker),
// and on the real clock outside any run time. The engine clock reads it.
//
// Thread safety: a RuntimeClock may be read from any thread; advance/advance_to may
// be called from any thread (they are atomic) and never move the clock back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace varn {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Whole milliseconds as a Duration, saturating at the largest Duration
// instead of overflowing (policy times are unsigned 64-bit milliseconds).
Duration duration_from_ms(std::uint64_t ms) noexcept;

// `at` + `by`, saturating at Instant::max() (`by` >= 0).
Instant saturating_add(Instant at, Duration by) noexcept;

// A run time's clock. Owned by its run time; never copied.
class RuntimeClock {
 public:
  enum class Kind { real, paused };

  // A paused clock starts at the real clock's current instant.
  explicit RuntimeClock(Kind kind) noexcept;
  RuntimeClock(const RuntimeClock&) = delete;
  RuntimeClock& operator=(const RuntimeClock&) = delete;

  bool is_paused() const noexcept { return paused_; }

  Instant now() const noexcept {
    if (!paused_) return std::chrono::steady_clock::now();
    return Instant(Duration(paused_now_.load(std::memory_order_acquire)));
  }

  // Paused clock only (InternalError otherwise): moves the clock forward by
  // `by` (saturating); a negative duration is refused.
  void advance(Duration by);
  // Paused clock only: moves the clock to `at` unless it is already past it.
  void advance_to(Instant at);

 private:
  bool paused_;
  std::atomic<Duration::rep> paused_now_;
};

// "Now" on the clock of the run time that the calling thread is driving, or
// on the real clock outside any run time.
Instant runtime_now() noexcept;

namespace detail {

// Which clock runtime_now() reads on this thread; installed by the run times
// for the time they drive work on a thread, nested scopes restore the outer one.
class ClockScope {
 public:
  explicit ClockScope(const RuntimeClock* clock) noexcept;
  ~ClockScope();
  ClockScope(const ClockScope&) = delete;
  ClockScope& operator=(const ClockScope&) = delete;

 private:
  const RuntimeClock* outer_;
};

}  // namespace detail
}  // namespace varn
