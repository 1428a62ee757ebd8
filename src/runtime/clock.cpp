/*
 * Implements the run time's clocks: conversion of milliseconds to a saturating Duration,
 * saturating addition to an instant, and the paused clock's atomic moves. It also holds the
 * per-thread pointer through which runtime_now() reads whichever clock a ClockScope installed on
 * the calling thread.
 */
#include "runtime/clock.h"

#include <limits>

#include "support/internal_error.h"

namespace varn {
namespace {

// Null means no run time is driving this thread. Each thread has its own pointer, so run times on
// different threads do not see each other's clock.
thread_local const RuntimeClock* current_clock = nullptr;

}  // namespace

Duration duration_from_ms(std::uint64_t ms) noexcept {
  using Ms = std::chrono::milliseconds;
  // Milliseconds at or above the largest count Duration can express become Duration::max() instead
  // of overflowing in the cast.
  constexpr auto max_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<Ms>(Duration::max()).count());
  if (ms >= max_ms) return Duration::max();
  return std::chrono::duration_cast<Duration>(Ms(static_cast<Ms::rep>(ms)));
}

Instant saturating_add(Instant at, Duration by) noexcept {
  if (by <= Duration::zero()) return at;
  // Comparing against max minus by avoids computing a sum that would overflow.
  if (at.time_since_epoch() > Duration::max() - by) return Instant::max();
  return at + by;
}

RuntimeClock::RuntimeClock(Kind kind) noexcept
    : paused_(kind == Kind::paused),
      paused_now_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

void RuntimeClock::advance(Duration by) {
  if (!paused_) throw InternalError("advance on a clock that is not paused");
  if (by < Duration::zero()) throw InternalError("clock advanced by a negative duration");
  // If another thread moved the clock in between, the failed exchange reloads current and by is
  // added to the newer value, so both advances take effect.
  Duration::rep current = paused_now_.load(std::memory_order_relaxed);
  for (;;) {
    Duration::rep next =
        saturating_add(Instant(Duration(current)), by).time_since_epoch().count();
    if (paused_now_.compare_exchange_weak(current, next, std::memory_order_acq_rel)) return;
  }
}

void RuntimeClock::advance_to(Instant at) {
  if (!paused_) throw InternalError("advance on a clock that is not paused");
  Duration::rep target = at.time_since_epoch().count();
  Duration::rep current = paused_now_.load(std::memory_order_relaxed);
  // The clock only moves forward. The loop ends once current reaches or passes target, including
  // when another thread got there first.
  while (current < target &&
         !paused_now_.compare_exchange_weak(current, target, std::memory_order_acq_rel)) {
  }
}

Instant runtime_now() noexcept {
  const RuntimeClock* clock = current_clock;
  return clock != nullptr ? clock->now() : std::chrono::steady_clock::now();
}

namespace detail {

// The previous pointer is saved so the destructor restores it, and nested scopes unwind in order.
ClockScope::ClockScope(const RuntimeClock* clock) noexcept : outer_(current_clock) {
  current_clock = clock;
}

ClockScope::~ClockScope() { current_clock = outer_; }

}  // namespace detail
}  // namespace varn
