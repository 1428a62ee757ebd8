// Per-operation deadlines:
//
//   std::expected<AttemptResult, DeadlineExceeded> r =
//       co_await with_deadline(timeout, effect.run_attempt(n));
//
// The operation takes its first step before the deadline is looked at: an
// operation that completes without suspending keeps its result even when the
// deadline already passed (a timeout of zero included). After that, each time
// the operation is resumed it runs first; the deadline is looked at only
// while it is suspended. When the deadline passes while it is suspended, the
// operation is abandoned: its frames are destroyed (its waits deregistered,
// its destructors run) and the awaiter gives DeadlineExceeded. An exception
// of the operation is rethrown by co_await. A timeout so long that the
// deadline cannot be represented (it would saturate) sets no deadline: the
// operation simply runs to its end.
//
// Who resumes whom: the operation's own wakes and the deadline's timer both go
// through the task's context (task_context.h), which resumes either the
// operation or, on expiry, this awaiter; never both.
//
// Thread safety: as any awaiter, owned by the awaiting coroutine; awaiting
// outside a run time is an InternalError.
#pragma once

#include <coroutine>
#include <expected>
#include <type_traits>
#include <utility>

#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/task.h"
#include "support/internal_error.h"

namespace varn {

// The deadline of an operation passed while the operation was suspended.
struct DeadlineExceeded {
  Duration timeout{};
  friend bool operator==(const DeadlineExceeded&, const DeadlineExceeded&) = default;
};

template <typename T>
class [[nodiscard]] DeadlineAwaiter final : public detail::DeadlineControl {
 public:
  DeadlineAwaiter(Duration timeout, Task<T> operation) noexcept
      : timeout_(timeout), operation_(std::move(operation)) {}
  DeadlineAwaiter(const DeadlineAwaiter&) = delete;
  DeadlineAwaiter& operator=(const DeadlineAwaiter&) = delete;
  // The operation goes first: deadlines open inside it hand the task's
  // innermost deadline back to this one as they close, and only then does
  // this one hand it on to its own outer one.
  ~DeadlineAwaiter() {
    operation_ = Task<T>();
    close();
  }

  bool await_ready() const noexcept { return false; }

  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) {
    auto operation = detail::TaskAccess::handle(operation_);
    if (!operation) throw InternalError("deadline over an empty task");
    detail::TaskContext& task = detail::require_current_task("deadline");
    detail::Scheduler& scheduler = task.scheduler();
    Instant when = saturating_add(scheduler.clock().now(), timeout_);
    operation.promise().set_continuation(awaiting);
    owner_ = &task;
    outer_ = task.swap_deadline(this);
    if (timeout_ > Duration::zero() && when == Instant::max()) {
      // Not representable: no deadline at all. A timer at the end of time
      // would be jumped to by a paused clock as soon as the operation waits.
      return detail::transfer_to(operation);
    }
    scope_ = task.open_scope();
    task_ = &task;
    entry_.when = when;
    entry_.kind = detail::TimerEntry::Kind::expire;
    entry_.task = task.shared_from_this();
    entry_.id = scope_;
    entry_.handle = awaiting;
    scheduler.add_timer(entry_);
    return detail::transfer_to(operation);
  }

  std::expected<T, DeadlineExceeded> await_resume() {
    auto operation = detail::TaskAccess::handle(operation_);
    if (!operation.done()) {
      operation_ = Task<T>();  // abandon: destroys the operation's frames (before close, as above)
      close();
      return std::unexpected(DeadlineExceeded{timeout_});
    }
    close();
    if constexpr (std::is_void_v<T>) {
      operation.promise().take_result();
      return {};
    } else {
      return operation.promise().take_result();
    }
  }

 private:
  void hold() noexcept override {
    if (task_ != nullptr) task_->scheduler().remove_timer(entry_);
  }
  void restart() override {
    if (task_ == nullptr) return;
    detail::Scheduler& scheduler = task_->scheduler();
    scheduler.remove_timer(entry_);
    entry_.when = saturating_add(scheduler.clock().now(), timeout_);
    scheduler.add_timer(entry_);
  }

  void close() noexcept {
    if (owner_ != nullptr) std::exchange(owner_, nullptr)->swap_deadline(outer_);
    if (task_ == nullptr) return;
    task_->scheduler().remove_timer(entry_);
    task_->close_scope(scope_);
    task_ = nullptr;
  }

  Duration timeout_;
  Task<T> operation_;
  detail::TaskContext* task_ = nullptr;  // set while the scope is open
  std::uint64_t scope_ = 0;
  detail::TimerEntry entry_;
  // From await_suspend to close: this is the task's innermost deadline, and
  // `outer_` the one open around it.
  detail::TaskContext* owner_ = nullptr;
  detail::DeadlineControl* outer_ = nullptr;
};

// Runs `operation` under a deadline of `timeout` on the run time's clock.
template <typename T>
DeadlineAwaiter<T> with_deadline(Duration timeout, Task<T> operation) noexcept {
  return DeadlineAwaiter<T>(timeout, std::move(operation));
}

}  // namespace varn
