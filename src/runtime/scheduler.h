// Scheduler: a run time as the tasks and awaitables see it. The two run
// times (CurrentThreadRuntime, SharedRuntime) and a loop's inbox implement
// it: a TaskContext that becomes runnable is handed to schedule(), and the
// awaiters that wait on time register their TimerEntry here. Who resumes whom
// is told in task_context.h; the timers in timer_heap.h.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <memory>

#include "runtime/clock.h"
#include "runtime/task_context.h"
#include "runtime/timer_heap.h"

namespace varn::detail {

// A run time as the tasks and awaitables see it.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual const RuntimeClock& clock() const noexcept = 0;
  // Queues a task whose context just became runnable.
  virtual void schedule(std::shared_ptr<TaskContext> task) = 0;
  // Registers / deregisters a timer; remove is a no-op for a fired entry.
  virtual void add_timer(TimerEntry& entry) = 0;
  virtual void remove_timer(TimerEntry& entry) noexcept = 0;
  // A task of this scheduler started / finished (its frames are destroyed).
  virtual void task_started(TaskContext&) {}
  virtual void task_finished(TaskContext&) noexcept {}
};

}  // namespace varn::detail
