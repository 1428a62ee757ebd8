#include "runtime/task_context.h"

#include <algorithm>
#include <string>
#include <utility>

#include "runtime/scheduler.h"
#include "runtime/spin_until.h"
#include "runtime/task.h"
#include "support/internal_error.h"

namespace varn::detail {
namespace {

thread_local TaskContext* current_task = nullptr;

// Marks the calling thread as running `task` for the time of one step (or
// of destroying its frames), with the task's spans as the current ones.
class CurrentTaskScope {
 public:
  explicit CurrentTaskScope(TaskContext* task) noexcept
      : outer_(current_task), spans_(&task->spans()) {
    current_task = task;
  }
  ~CurrentTaskScope() { current_task = outer_; }
  CurrentTaskScope(const CurrentTaskScope&) = delete;
  CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

 private:
  TaskContext* outer_;
  log::SpanStackScope spans_;
};

}  // namespace

TaskContext::TaskContext(Scheduler& scheduler) : scheduler_(&scheduler) {
  if (log::enabled()) spans_.inherit(log::current_span_stack());
}

TaskContext::TaskContext(Scheduler& scheduler, std::shared_ptr<void> scheduler_owner)
    : TaskContext(scheduler) {
  scheduler_owner_ = std::move(scheduler_owner);
}

TaskContext::~TaskContext() {
  // Only a task that never ran still owns a frame here (the run time
  // destroys the frames of every task it ran before finishing it).
  if (root_) {
    CurrentTaskScope scope(this);
    root_.destroy();
  }
}

TaskContext* TaskContext::current() noexcept { return current_task; }

std::uint64_t TaskContext::begin_wait() noexcept {
  std::lock_guard lock(mutex_);
  current_wait_ = ++next_id_;
  return current_wait_;
}

std::uint64_t TaskContext::open_scope() {
  std::lock_guard lock(mutex_);
  std::uint64_t id = ++next_id_;
  scopes_.push_back(id);
  return id;
}

void TaskContext::close_scope(std::uint64_t scope) noexcept {
  std::lock_guard lock(mutex_);
  auto it = std::find(scopes_.rbegin(), scopes_.rend(), scope);
  if (it != scopes_.rend()) scopes_.erase(std::next(it).base());
  if (expired_scope_ == scope) {
    expired_scope_ = 0;
    expired_handle_ = nullptr;
  }
}

void TaskContext::wake(std::uint64_t wait_id, std::coroutine_handle<> handle) noexcept {
  std::unique_lock lock(mutex_);
  if (wait_id == 0 || wait_id != current_wait_ || cancel_requested_ ||
      state_ == State::finished) {
    return;
  }
  current_wait_ = 0;
  target_ = handle;
  if (state_ != State::idle) {
    // The wait was registered in the step that is still unwinding on the
    // runner: the runner queues the task again when the step ends.
    wake_pending_ = true;
    return;
  }
  state_ = State::queued;
  lock.unlock();
  scheduler_->schedule(shared_from_this());
}

void TaskContext::expire(std::uint64_t scope, std::coroutine_handle<> handle) noexcept {
  std::unique_lock lock(mutex_);
  if (cancel_requested_ || state_ == State::finished) return;
  auto it = std::find(scopes_.begin(), scopes_.end(), scope);
  if (it == scopes_.end()) return;
  if (state_ != State::idle) {
    // Looked at when the current step ends; the outermost expired scope wins
    // (it abandons the inner ones with it).
    if (expired_scope_ == 0 || scope < expired_scope_) {
      expired_scope_ = scope;
      expired_handle_ = handle;
    }
    return;
  }
  scopes_.erase(it);
  current_wait_ = 0;
  target_ = handle;
  state_ = State::queued;
  lock.unlock();
  scheduler_->schedule(shared_from_this());
}

void TaskContext::cancel() noexcept {
  std::unique_lock lock(mutex_);
  if (cancel_requested_ || state_ == State::finished) return;
  cancel_requested_ = true;
  current_wait_ = 0;
  if (state_ != State::idle) return;  // the runner sees the request
  state_ = State::queued;
  lock.unlock();
  scheduler_->schedule(shared_from_this());
}

bool TaskContext::finished() const {
  // Set together with state_ (under the lock) after the task's last step,
  // so what the task wrote before it finished is visible once this is true.
  return finished_flag_.load(std::memory_order_acquire);
}

bool TaskContext::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void TaskContext::wait_finished() const {
  // Only a short spin: a joiner spinning longer slows down the very worker
  // that it waits for (measured: the cold hand-over then takes longer).
  if (spin_until([&] { return finished_flag_.load(std::memory_order_acquire); },
                 std::chrono::microseconds(2))) {
    std::lock_guard lock(mutex_);  // pairs with finish(): the result is visible
    return;
  }
  std::unique_lock lock(mutex_);
  finished_cv_.wait(lock, [&] { return state_ == State::finished; });
}

bool TaskContext::wait_finished_for(Duration timeout) const {
  std::unique_lock lock(mutex_);
  return finished_cv_.wait_for(lock, timeout, [&] { return state_ == State::finished; });
}

void TaskContext::start_here(std::coroutine_handle<> root) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::created || !root) throw InternalError("task started twice");
    root_ = root;
    target_ = root;
    self_ = shared_from_this();
    state_ = State::queued;
  }
  scheduler_->task_started(*this);
}

void TaskContext::start(std::coroutine_handle<> root) {
  start_here(root);
  scheduler_->schedule(shared_from_this());
}

void TaskContext::run() noexcept {
  std::unique_lock lock(mutex_);
  if (state_ != State::queued) return;  // finished by a racing destroy path
  state_ = State::running;
  std::coroutine_handle<> target = std::exchange(target_, nullptr);
  bool abandon = cancel_requested_;
  lock.unlock();

  CurrentTaskScope scope(this);
  bool done = false;
  if (!abandon) {
    resume_on_trampoline(target);
    done = root_.done();
  }

  lock.lock();
  if (done || cancel_requested_) {
    cancel_requested_ = true;  // no wake is accepted while the frames go
    lock.unlock();
    // Destructors of the frames deregister their waits (timers, mutex queue,
    // one-shot) and may release what the task held.
    std::exchange(root_, nullptr).destroy();
    finish(!done);
    return;
  }
  if (wake_pending_) {
    wake_pending_ = false;
  } else if (expired_scope_ != 0) {
    auto it = std::find(scopes_.begin(), scopes_.end(), expired_scope_);
    if (it != scopes_.end()) scopes_.erase(it);
    current_wait_ = 0;
    target_ = std::exchange(expired_handle_, nullptr);
    expired_scope_ = 0;
  } else {
    state_ = State::idle;
    return;
  }
  state_ = State::queued;
  lock.unlock();
  scheduler_->schedule(shared_from_this());
}

void TaskContext::finish(bool cancelled) noexcept {
  scheduler_->task_finished(*this);
  // Let go once nothing here touches the scheduler any more; the locals go
  // at the end, the owner before the context (`self` may be the last one).
  std::shared_ptr<TaskContext> self;
  std::shared_ptr<void> owner;
  {
    std::lock_guard lock(mutex_);
    state_ = State::finished;
    finished_flag_.store(true, std::memory_order_release);
    cancelled_ = cancelled;
    scopes_.clear();
    current_wait_ = 0;
    target_ = nullptr;
    expired_scope_ = 0;
    expired_handle_ = nullptr;
    self = std::move(self_);
    owner = std::move(scheduler_owner_);
  }
  finished_cv_.notify_all();
}

TaskContext& require_current_task(const char* what) {
  TaskContext* task = current_task;
  if (task == nullptr) throw InternalError(std::string(what) + " awaited outside a run time");
  return *task;
}

Waker suspend_current(std::coroutine_handle<> handle, const char* what) {
  TaskContext& task = require_current_task(what);
  return Waker{task.shared_from_this(), task.begin_wait(), handle};
}

}  // namespace varn::detail
