#include "runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <string>

#include "runtime/spin_until.h"
#include "support/blocking.h"
#include "support/internal_error.h"

namespace varn {
namespace {

void name_this_thread(const std::string& name) {
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// CurrentThreadRuntime

CurrentThreadRuntime::CurrentThreadRuntime(RuntimeClock::Kind clock) : clock_(clock) {}

CurrentThreadRuntime::~CurrentThreadRuntime() = default;

void CurrentThreadRuntime::advance(Duration by) {
  clock_.advance(by);
  std::lock_guard lock(mutex_);
  wakeup_.notify_all();
}

void CurrentThreadRuntime::schedule(std::shared_ptr<detail::TaskContext> task) {
  std::lock_guard lock(mutex_);
  ready_.push_back(std::move(task));
  wakeup_.notify_one();
}

void CurrentThreadRuntime::add_timer(detail::TimerEntry& entry) {
  std::lock_guard lock(mutex_);
  timers_.push(entry);
  wakeup_.notify_one();
}

void CurrentThreadRuntime::remove_timer(detail::TimerEntry& entry) noexcept {
  std::lock_guard lock(mutex_);
  timers_.remove(entry);
}

void CurrentThreadRuntime::forget_after_fork() noexcept {
  new (&mutex_) std::mutex;
  new (&wakeup_) std::condition_variable;
  // Kept reachable, never run: their frames belong to the parent's threads.
  static auto* left_behind = new std::deque<std::shared_ptr<detail::TaskContext>>;
  for (auto& task : ready_) left_behind->push_back(std::move(task));
  ready_.clear();
  timers_ = detail::TimerHeap{};  // drops the pointers only: the entries live in those frames
  driving_.store(false, std::memory_order_relaxed);
}

CurrentThreadRuntime::DriveScope::DriveScope(CurrentThreadRuntime& runtime) : runtime_(runtime) {
  // A refused re-entry leaves the flag to the block_on that set it.
  if (runtime_.driving_.exchange(true, std::memory_order_acquire)) {
    throw InternalError("block_on re-entered on the same run time");
  }
}

CurrentThreadRuntime::DriveScope::~DriveScope() { runtime_.driving_.store(false, std::memory_order_release); }

bool CurrentThreadRuntime::drive(detail::TaskContext& root) {
  detail::ClockScope clock_scope(&clock_);
  root.run();
  // A finished task queues nothing more (wakes, expiries and cancels of a
  // finished task are refused), so a call that never waited is done here.
  if (root.finished()) return true;
  // Interruptible waits (the thread's blocking hook polls): each real wait
  // lasts at most `poll`, then the hook is asked; once it says so the task
  // is cancelled and driven until its frames are gone.
  const std::chrono::milliseconds poll = wait_poll_interval();
  bool interrupted = false;
  std::unique_lock lock(mutex_);
  auto wait = [&](std::optional<Instant> until) {
    before_blocking();
    if (poll.count() == 0 || interrupted) {
      if (until) {
        wakeup_.wait_until(lock, *until);
      } else {
        wakeup_.wait(lock);
      }
      return;
    }
    const Instant poll_at = std::chrono::steady_clock::now() + poll;
    if (until && *until <= poll_at) {
      wakeup_.wait_until(lock, *until);
      return;
    }
    if (wakeup_.wait_until(lock, poll_at) != std::cv_status::timeout) return;
    lock.unlock();
    if (wait_interrupted()) {
      interrupted = true;
      root.cancel();
    }
    lock.lock();
  };
  for (;;) {
    if (!ready_.empty()) {
      std::shared_ptr<detail::TaskContext> task = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      task->run();
      task.reset();
      lock.lock();
      continue;
    }
    if (root.finished()) break;
    if (timers_.empty()) {
      wait(std::nullopt);  // only a wake from another thread can help now
      continue;
    }
    Instant now = clock_.now();
    Instant earliest = timers_.earliest();
    if (earliest <= now) {
      timers_.pop_due(now, fired_);
      std::vector<detail::FiredTimer> fired = std::move(fired_);
      lock.unlock();
      for (detail::FiredTimer& timer : fired) timer.deliver();
      fired.clear();
      lock.lock();
      fired_ = std::move(fired);  // keep the capacity
      continue;
    }
    if (clock_.is_paused()) {
      clock_.advance_to(earliest);  // the paused-clock rule: jump, never sleep
      continue;
    }
    wait(earliest);
  }
  return !interrupted;
}

// ---------------------------------------------------------------------------
// SharedRuntime

namespace {

// The process's run time once built; deliberately never destroyed (see the
// header). The build mutex serialises only the first use.
std::atomic<SharedRuntime*> global_runtime{nullptr};
std::mutex global_build_mutex;

// Instances a forked child left behind: kept reachable, so that leak checkers
// see memory held on purpose, and never touched otherwise.
SharedRuntime* forgotten_runtimes = nullptr;

}  // namespace

SharedRuntime& SharedRuntime::global() {
  if (SharedRuntime* runtime = global_runtime.load(std::memory_order_acquire)) [[likely]] {
    return *runtime;
  }
  return build_global();
}

SharedRuntime& SharedRuntime::build_global() {
  std::lock_guard lock(global_build_mutex);
  SharedRuntime* runtime = global_runtime.load(std::memory_order_relaxed);
  if (runtime == nullptr) {
    runtime = new SharedRuntime(std::max<std::size_t>(1, std::thread::hardware_concurrency()));
    global_runtime.store(runtime, std::memory_order_release);
  }
  return *runtime;
}

// Runs in the child of fork(), on its only thread, before fork() returns
// there. The parent's instance has no threads here and its locks (or the
// build mutex, when another thread was building) may be held by threads
// that do not exist: leave it as it is and start afresh.
void SharedRuntime::forget_global_in_child() noexcept {
  if (SharedRuntime* old = global_runtime.load(std::memory_order_relaxed)) {
    old->forgotten_next_ = forgotten_runtimes;
    forgotten_runtimes = old;
  }
  global_runtime.store(nullptr, std::memory_order_relaxed);
  new (&global_build_mutex) std::mutex;
}

// Registered when the library is loaded, before any thread of ours can hold
// the build mutex: registering on first use would leave a window in which a
// fork by another thread copies the mutex held and no handler to reset it.
const int SharedRuntime::fork_handler_registered_ = pthread_atfork(nullptr, nullptr, &forget_global_in_child);

SharedRuntime::SharedRuntime(std::size_t workers) {
  workers = std::max<std::size_t>(1, workers);
  try {
    timer_thread_ = std::thread([this] { timer_main(); });
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this, i] { worker_main(i); });
    }
  } catch (...) {
    stop_threads();
    throw;
  }
}

void SharedRuntime::stop_threads() noexcept {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  {
    std::lock_guard lock(timer_mutex_);
    timer_stopping_ = true;
  }
  timer_cv_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  if (timer_thread_.joinable()) timer_thread_.join();
}

SharedRuntime::~SharedRuntime() {
  stop_threads();
  // Tear down what is left on this thread. Every live task is cancelled
  // before the queue is run, so running the queue only destroys frames: no
  // further step of a task runs here. Repeated while tasks are left (a wake
  // from another thread may still be on its way into the queue, or a frame's
  // destructor may spawn).
  detail::ClockScope clock_scope(&clock_);
  std::vector<std::shared_ptr<detail::TaskContext>> victims;
  for (;;) {
    {
      std::lock_guard lock(live_mutex_);
      for (detail::TaskContext* t = live_head_; t != nullptr; t = t->live_next) {
        victims.push_back(t->shared_from_this());
      }
    }
    if (victims.empty()) break;
    for (const auto& victim : victims) victim->cancel();
    victims.clear();
    for (;;) {
      std::shared_ptr<detail::TaskContext> task;
      {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) break;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task->run();
    }
  }
}

namespace {
constexpr std::size_t kMaxSpinningWorkers = 2;
}  // namespace

void SharedRuntime::worker_main(std::size_t index) {
  name_this_thread("varn-worker-" + std::to_string(index));
  detail::ClockScope clock_scope(&clock_);
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    if (stopping_) return;
    if (queue_.empty() && spinning_workers_ < kMaxSpinningWorkers) {
      // Spin a little before sleeping: work that arrives within microseconds
      // (the next step of a task, a flow step's result from the event loop)
      // is then picked up without a futex wake-up. A few spinners are
      // enough: more would only fight over the queue's lock when work
      // arrives. (Ordinary awaited calls run on their event loop.)
      ++spinning_workers_;
      lock.unlock();
      detail::spin_until([&] { return queued_.load(std::memory_order_acquire) > 0; },
                         std::chrono::microseconds(25));
      lock.lock();
      --spinning_workers_;
      if (!queue_.empty()) continue;
    }
    if (queue_.empty()) {
      // stopping_ may have been set (and its notify_all sent) while this
      // worker spun without the lock: looked at again before sleeping, or
      // the worker would wait for a wake-up that never comes.
      if (stopping_) return;
      ++sleeping_workers_;
      // No predicate: every return counts as the wake-up it may answer,
      // also when the work was taken by someone else meanwhile.
      queue_cv_.wait(lock);
      --sleeping_workers_;
      if (waking_workers_ > 0) --waking_workers_;
      continue;
    }
    std::shared_ptr<detail::TaskContext> task = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    // More work queued while nobody spins for it: pass the wake-up on.
    if (!queue_.empty() && should_wake_worker()) queue_cv_.notify_one();
    lock.unlock();
    task->run();
    task.reset();
    lock.lock();
  }
}

void SharedRuntime::timer_main() {
  name_this_thread("varn-timer");
  std::vector<detail::FiredTimer> fired;
  std::unique_lock lock(timer_mutex_);
  for (;;) {
    if (timer_stopping_) return;
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    Instant now = clock_.now();
    if (timers_.earliest() > now) {
      timer_cv_.wait_until(lock, timers_.earliest());
      continue;
    }
    timers_.pop_due(now, fired);
    lock.unlock();
    for (detail::FiredTimer& timer : fired) timer.deliver();
    fired.clear();
    lock.lock();
  }
}

void SharedRuntime::schedule(std::shared_ptr<detail::TaskContext> task) {
  bool wake_worker;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    // A spinning worker takes it without a wake-up (and passes the wake-up
    // on if more work follows).
    wake_worker = should_wake_worker();
  }
  if (wake_worker) queue_cv_.notify_one();
}

bool SharedRuntime::should_wake_worker() {
  // One worker on its way is enough: it passes the wake-up on if it finds
  // more than it takes. Without this, a burst of work queued while every
  // worker sleeps would wake them all, one system call each.
  if (spinning_workers_ > 0 || waking_workers_ > 0 || sleeping_workers_ == 0) return false;
  ++waking_workers_;
  return true;
}

void SharedRuntime::add_timer(detail::TimerEntry& entry) {
  std::lock_guard lock(timer_mutex_);
  timers_.push(entry);
  if (entry.index == 0) timer_cv_.notify_one();  // a new earliest timer
}

void SharedRuntime::remove_timer(detail::TimerEntry& entry) noexcept {
  std::lock_guard lock(timer_mutex_);
  timers_.remove(entry);
}

void SharedRuntime::task_started(detail::TaskContext& task) {
  std::lock_guard lock(live_mutex_);
  task.live_prev = nullptr;
  task.live_next = live_head_;
  if (live_head_ != nullptr) live_head_->live_prev = &task;
  live_head_ = &task;
}

void SharedRuntime::task_finished(detail::TaskContext& task) noexcept {
  std::lock_guard lock(live_mutex_);
  if (task.live_prev != nullptr) {
    task.live_prev->live_next = task.live_next;
  } else {
    live_head_ = task.live_next;
  }
  if (task.live_next != nullptr) task.live_next->live_prev = task.live_prev;
  task.live_prev = task.live_next = nullptr;
}

}  // namespace varn
