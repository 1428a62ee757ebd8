// TaskContext: the per-task context, shared by the two run times
// (CurrentThreadRuntime and SharedRuntime), that decides who may resume a
// suspended task, and the Waker that registrations keep. Ordinary code does
// not use this header; the awaitables (sleep, deadline, one-shot, FIFO mutex)
// and the run times do.
//
// Who resumes whom
//   A root task (one block_on, one spawn) owns a TaskContext. Its coroutines
//   are only ever resumed by the context's runner, on a thread of the owning
//   run time, never directly by the thread that completes a wait. A leaf
//   awaitable that suspends asks the context for a fresh wait id
//   (suspend_current) and hands the resulting Waker to whoever will complete
//   the wait (a timer, a one-shot sender, the mutex). Waker::wake from any
//   thread asks the context to resume; the context accepts only the wake of
//   the wait the task is suspended on right now. A wake for an older wait, for
//   a task that a deadline cut off, for a cancelled or finished task, is
//   dropped: a registration that lost a race can therefore never resume freed
//   memory, because it never touches the coroutine it names.
//
//   A per-operation deadline opens a scope. When its timer fires the context
//   resumes the deadline's awaiter (which abandons the operation) instead of
//   the leaf, but only while the task is suspended: a deadline that passes
//   while the task runs waits until the task's current step ends, so the step
//   that is running always completes, and when the operation finished in that
//   step the deadline is void.
//
// Thread safety: Waker::wake, TaskContext::cancel and the wait/finished
//   queries may be called from any thread; begin_wait/open_scope/close_scope
//   only by the code of the task itself (on its runner).
#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "support/log.h"

namespace varn::detail {

class Scheduler;

// The innermost per-operation deadline open in a task (deadline.h), as the
// operation under it sees it: an operation that cannot begin its work at
// once (an awaited effect whose first step waits for its event loop's next
// turn) holds the deadline and restarts it when the work begins, so the
// whole timeout counts from there. The task's own code only.
class DeadlineControl {
 public:
  // Stops the clock: the deadline does not pass until restart().
  virtual void hold() noexcept = 0;
  // The whole timeout again, counted from now.
  virtual void restart() = 0;

 protected:
  ~DeadlineControl() = default;
};

class TaskContext : public std::enable_shared_from_this<TaskContext> {
 public:
  // Built on the thread that spawns the task (or calls block_on): the task's
  // span stack starts with the spans open there.
  explicit TaskContext(Scheduler& scheduler);
  // The same, for a scheduler that `scheduler_owner` keeps alive: the context
  // holds it until the task has finished, since the scheduler is used up to
  // the very end, after the task's frames (and what they held) are gone.
  TaskContext(Scheduler& scheduler, std::shared_ptr<void> scheduler_owner);
  virtual ~TaskContext();
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;

  Scheduler& scheduler() const noexcept { return *scheduler_; }

  // --- called by the task's own code, on its runner ---
  // A new wait: from now on only a wake with this id resumes the task.
  std::uint64_t begin_wait() noexcept;
  // Opens a deadline scope nested in the open ones; gives its id.
  std::uint64_t open_scope();
  // Closes a scope (idempotent); a pending expiry of it is dropped.
  void close_scope(std::uint64_t scope) noexcept;

  // --- any thread ---
  // Resumes `handle` on the task's run time if `wait_id` is the current wait.
  void wake(std::uint64_t wait_id, std::coroutine_handle<> handle) noexcept;
  // The deadline of `scope` passed: resumes `handle` (the deadline's awaiter)
  // as soon as the task is suspended, if the scope is still open then.
  void expire(std::uint64_t scope, std::coroutine_handle<> handle) noexcept;
  // Abandons the task: its frames are destroyed (destructors run) on its run
  // time at once if it is suspended, else when its current step ends.
  void cancel() noexcept;

  bool finished() const;
  // True when the task ended by cancel() rather than by returning.
  bool cancelled() const;
  void wait_finished() const;
  bool wait_finished_for(Duration timeout) const;

  // --- the run time ---
  // Takes ownership of the task's outermost frame and schedules its first
  // step. From here until it finishes the context keeps itself alive, so a
  // spawned task runs on when nobody holds its JoinHandle.
  void start(std::coroutine_handle<> root);
  // The same, but nothing is queued: the caller, a runner thread of the
  // owning scheduler, runs the first step itself with run() (block_on's
  // first step, which often finishes the task, skips the ready queue).
  void start_here(std::coroutine_handle<> root);
  // Runs the task's queued step (and what it leads to); the caller is a
  // runner thread of the owning scheduler.
  void run() noexcept;

  // The context whose step the calling thread is running, or nullptr.
  static TaskContext* current() noexcept;

  // The task's open log spans: the current span stack during its steps, so
  // the chain moves with the task from worker to worker.
  log::SpanStack& spans() noexcept { return spans_; }

  // The innermost open deadline (none: nullptr); the task's own code only.
  DeadlineControl* deadline() const noexcept { return deadline_; }
  DeadlineControl* swap_deadline(DeadlineControl* deadline) noexcept { return std::exchange(deadline_, deadline); }

  // Links of the scheduler's list of live tasks; used only by the scheduler,
  // under its own lock.
  TaskContext* live_prev = nullptr;
  TaskContext* live_next = nullptr;

 private:
  enum class State { created, idle, queued, running, finished };

  void finish(bool cancelled) noexcept;

  Scheduler* scheduler_;
  std::shared_ptr<void> scheduler_owner_;  // released when the task finishes
  std::coroutine_handle<> root_;
  std::shared_ptr<TaskContext> self_;  // set from start() to finish()

  mutable std::mutex mutex_;
  mutable std::condition_variable finished_cv_;
  std::atomic<bool> finished_flag_{false};  // state_ == finished, read without the lock (finished(), joiners)
  // created -> queued (start) -> running -> idle | queued | finished;
  // idle -> queued (an accepted wake, an expiry, cancel).
  State state_ = State::created;
  bool cancel_requested_ = false;
  bool cancelled_ = false;
  std::uint64_t next_id_ = 0;          // source of wait and scope ids
  std::uint64_t current_wait_ = 0;     // 0: no wake is accepted
  std::coroutine_handle<> target_;     // what run() resumes next
  bool wake_pending_ = false;          // a wake was accepted while running/queued
  std::vector<std::uint64_t> scopes_;  // open deadline scopes, outermost first
  std::uint64_t expired_scope_ = 0;    // 0: no expiry pending
  std::coroutine_handle<> expired_handle_;
  log::SpanStack spans_;  // touched only by the task's own steps and frames
  DeadlineControl* deadline_ = nullptr;  // the task's own code only
};

// What a registration keeps to resume a suspended task later.
struct Waker {
  std::shared_ptr<TaskContext> task;
  std::uint64_t wait_id = 0;
  std::coroutine_handle<> handle;

  explicit operator bool() const noexcept { return static_cast<bool>(task); }
  // Any thread. Does nothing for a stale or empty waker.
  void wake() noexcept {
    if (task) task->wake(wait_id, handle);
  }
};

// The running task's context; InternalError outside a run time.
TaskContext& require_current_task(const char* what);
// Begins a new wait of the running task for `handle` and gives its waker.
Waker suspend_current(std::coroutine_handle<> handle, const char* what);

}  // namespace varn::detail
