#include "runtime/sleep.h"

namespace varn {

SleepAwaiter::~SleepAwaiter() {
  if (scheduler_ != nullptr) scheduler_->remove_timer(entry_);
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
  detail::Waker waker = detail::suspend_current(awaiting, "sleep");
  detail::Scheduler& scheduler = waker.task->scheduler();
  entry_.when = saturating_add(scheduler.clock().now(), duration_);
  entry_.kind = detail::TimerEntry::Kind::wake;
  entry_.id = waker.wait_id;
  entry_.handle = awaiting;
  entry_.task = std::move(waker.task);
  scheduler.add_timer(entry_);
  scheduler_ = &scheduler;
}

void YieldAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
  // The wake arrives while the step is still running, so the run time queues
  // the task behind the work already waiting.
  detail::suspend_current(awaiting, "yield").wake();
}

}  // namespace varn
