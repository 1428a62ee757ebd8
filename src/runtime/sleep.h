// Sleeps on the clock of the run time that runs the awaiting task:
//
//   co_await sleep_for(duration_from_ms(wait_ms));
//
// On a paused CurrentThreadRuntime a sleep with nothing else to do ends at
// once in real time and moves the clock by exactly its length (the clock
// jumps to the timer). A zero or negative sleep completes without suspending.
//
// Who resumes whom: the run time's timer (the block_on loop, or the shared
// run time's timer thread) wakes the task, which its run time then resumes.
// A task destroyed while sleeping (cancelled, cut off by a deadline) removes
// its timer in the awaiter's destructor.
//
// Thread safety: an awaiter belongs to the awaiting coroutine; awaiting
// outside a run time is an InternalError.
#pragma once

#include <coroutine>

#include "runtime/clock.h"
#include "runtime/scheduler.h"

namespace varn {

class [[nodiscard]] SleepAwaiter {
 public:
  SleepAwaiter(Duration duration) noexcept : duration_(duration) {}
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;
  ~SleepAwaiter();

  bool await_ready() const noexcept { return duration_ <= Duration::zero(); }
  void await_suspend(std::coroutine_handle<> awaiting);
  void await_resume() const noexcept {}

 private:
  Duration duration_;
  detail::Scheduler* scheduler_ = nullptr;  // set while the timer may be registered
  detail::TimerEntry entry_;
};

// Suspends the calling task for `duration` on its run time's clock.
inline SleepAwaiter sleep_for(Duration duration) noexcept { return SleepAwaiter(duration); }

// Suspends the calling task once and lets the run time resume it after the
// work that is already queued; a cancelled task is abandoned there.
class [[nodiscard]] YieldAwaiter {
 public:
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting);
  void await_resume() const noexcept {}
};

inline YieldAwaiter yield_now() noexcept { return {}; }

}  // namespace varn
