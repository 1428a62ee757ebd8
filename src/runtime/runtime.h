// The two run times that drive Tasks.
//
// CurrentThreadRuntime: one per core handle. block_on(task) runs a task to
//   completion on the calling thread, with its timers, on a real or paused
//   clock. Paused-clock rule: a paused clock stands still except for
//   advance(), and whenever the run time has nothing ready to run while the
//   task waits for a timer, the clock jumps straight to the earliest timer;
//   a paused run time never sleeps in real time for a timer. (It jumps even
//   when the task also waits for a wake from another thread, e.g. a one-shot:
//   nothing that has a timer pending ever waits in real time.)
//
// SharedRuntime: one per process (global(), built on first use, never
//   destroyed, so work in flight at process exit is never torn down behind the
//   interpreter's back; a child made by fork() builds its own on first use),
//   plus private instances for tests, which stop and join their threads when
//   destroyed. A fixed pool of worker threads (one per core) runs spawned
//   tasks; a timer thread fires timers on the real clock.
//   spawn() gives a JoinHandle through which any thread can wait for the task
//   or cancel it.
//
// Who resumes whom: a task's coroutines are resumed only by its run time: by
//   the block_on thread for a CurrentThreadRuntime, by some worker thread for
//   a SharedRuntime (one worker at a time per task; consecutive steps may run
//   on different workers). A wake that comes from another thread (a one-shot
//   completed by a Python thread, a mutex handed over, a timer) only queues the
//   task on its own run time. Cancellation is described in task_context.h and on
//   JoinHandle::cancel.
//
// Thread safety: block_on is called by one thread at a time per
//   CurrentThreadRuntime (the core handle serialises it); advance() and now()
//   from any thread. SharedRuntime and JoinHandle: any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/task.h"
#include "support/blocking.h"
#include "support/forced_unwind.h"

namespace varn {

namespace detail {

// The outermost frame of a task driven by a run time: it awaits the user's
// task and stores its value or exception in a slot that outlives the frame.
class RootCoroutine {
 public:
  struct promise_type {
    RootCoroutine get_return_object() noexcept {
      return RootCoroutine(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }  // the body catches all
  };
  std::coroutine_handle<> handle() const noexcept { return handle_; }

 private:
  explicit RootCoroutine(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

// A task's outcome: value or exception; empty while running or after a
// cancellation. Written by the root frame on the runner, read once the
// context is finished (the context's lock orders the two).
template <typename T>
struct ResultSlot {
  std::optional<T> value;
  std::exception_ptr error;

  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct ResultSlot<void> {
  bool value = false;
  std::exception_ptr error;
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

template <typename T>
RootCoroutine run_root(Task<T> task, ResultSlot<T>* slot) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      slot->value = true;
    } else {
      slot->value.emplace(co_await std::move(task));
    }
  } catch (const abi::__forced_unwind&) {
    throw;  // a thread ended mid-stack: never kept
  } catch (...) {
    slot->error = std::current_exception();
  }
}

template <typename T>
class SpawnedTask final : public TaskContext {
 public:
  using TaskContext::TaskContext;
  ResultSlot<T> slot;
};

}  // namespace detail

// Runs tasks on the calling thread. Owned by its core handle.
class CurrentThreadRuntime final : private detail::Scheduler {
 public:
  explicit CurrentThreadRuntime(RuntimeClock::Kind clock = RuntimeClock::Kind::real);
  ~CurrentThreadRuntime() override;
  CurrentThreadRuntime(const CurrentThreadRuntime&) = delete;
  CurrentThreadRuntime& operator=(const CurrentThreadRuntime&) = delete;

  // Drives `task` to completion on the calling thread and gives its value,
  // rethrowing its exception. While it runs, runtime_now() on this thread
  // reads this run time's clock. May nest inside a task of another run time;
  // re-entering the same run time is an InternalError.
  // When the thread's blocking hook interrupts one of its waits (see
  // support/blocking.h), the task is cancelled (its frames destroyed, what
  // it did stays done) and block_on throws Interrupted.
  template <typename T>
  T block_on(Task<T> task) {
    DriveScope scope(*this);  // refuses re-entry before anything is queued
    detail::ResultSlot<T> slot;
    auto context = std::make_shared<detail::TaskContext>(static_cast<detail::Scheduler&>(*this));
    context->start_here(detail::run_root(std::move(task), &slot).handle());
    if (!drive(*context)) throw Interrupted();
    return slot.take();
  }

  // Paused clock only (InternalError otherwise): moves the clock forward by
  // `by`; timers that become due fire as soon as the run time next looks at
  // its timers (at once when a block_on on another thread is waiting, after
  // the current step when called from inside a task of this run time).
  void advance(Duration by);

  const RuntimeClock& clock() const noexcept override { return clock_; }
  Instant now() const noexcept { return clock_.now(); }
  bool is_paused() const noexcept { return clock_.is_paused(); }

  // In a child of fork(), before any use there: the thread that was driving
  // this run time at the fork (if any) is not here, and neither is any
  // other thread that held its lock. The lock is freed and the run time is
  // idle, with nothing queued; the parent's tasks and timers are left
  // behind untouched (never run, never destroyed). The clock stays.
  void forget_after_fork() noexcept;

  // Makes runtime_now() on the calling thread read this run time's clock
  // until the returned scope ends (for reading a clock origin outside
  // block_on).
  [[nodiscard]] detail::ClockScope enter() const noexcept { return detail::ClockScope(&clock_); }

 private:
  // Marks the run time as driven by the calling thread for one block_on.
  class DriveScope {
   public:
    explicit DriveScope(CurrentThreadRuntime& runtime);
    ~DriveScope();
    DriveScope(const DriveScope&) = delete;
    DriveScope& operator=(const DriveScope&) = delete;

   private:
    CurrentThreadRuntime& runtime_;
  };

  // Runs the first step of `root` (started with start_here), then every
  // step queued here until `root` finishes; false when a wait was
  // interrupted (`root` was cancelled then).
  bool drive(detail::TaskContext& root);
  void schedule(std::shared_ptr<detail::TaskContext> task) override;
  void add_timer(detail::TimerEntry& entry) override;
  void remove_timer(detail::TimerEntry& entry) noexcept override;

  RuntimeClock clock_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<std::shared_ptr<detail::TaskContext>> ready_;
  detail::TimerHeap timers_;
  std::vector<detail::FiredTimer> fired_;  // reused by drive()
  std::atomic<bool> driving_{false};  // one block_on at a time
};

// Waits for or cancels a task spawned on a SharedRuntime. Dropping the
// handle leaves the task running (detached). Any thread.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;

  bool valid() const noexcept { return static_cast<bool>(task_); }

  // Abandons the task: if it is suspended its frames are destroyed on a
  // worker at once, else when its current step ends (its next suspension
  // point); destructors then release what it holds. A task that already
  // finished is not affected. Never blocks.
  void cancel() const noexcept { task_->cancel(); }

  bool is_finished() const { return task_->finished(); }
  // True when the task ended by cancellation (its value is lost).
  bool is_cancelled() const { return task_->cancelled(); }

  // Blocks the calling thread until the task finished. Must not be called by
  // a worker of the same run time while all others could be waiting too.
  void wait() const { task_->wait_finished(); }
  bool wait_for(Duration timeout) const { return task_->wait_finished_for(timeout); }

  // Waits, then gives the value (none when the task was cancelled) or
  // rethrows the task's exception. The value is taken: call once.
  std::optional<T> join()
    requires(!std::is_void_v<T>)
  {
    wait();
    if (task_->slot.error) std::rethrow_exception(task_->slot.error);
    return std::move(task_->slot.value);
  }
  // For Task<void>: true when it ran to its end, false when cancelled.
  bool join()
    requires std::is_void_v<T>
  {
    wait();
    if (task_->slot.error) std::rethrow_exception(task_->slot.error);
    return task_->slot.value;
  }

 private:
  friend class SharedRuntime;
  explicit JoinHandle(std::shared_ptr<detail::SpawnedTask<T>> task) noexcept
      : task_(std::move(task)) {}
  std::shared_ptr<detail::SpawnedTask<T>> task_;
};

// The multi-thread run time: awaited flow steps, journal work, and the timers
// of the tasks of event loops (src/python/awaited/loop_inbox.h).
class SharedRuntime final : private detail::Scheduler {
 public:
  // The process's run time: built on first use with one worker per core,
  // never destroyed (its threads end with the process). After fork() the
  // child's first use builds a new one: the parent's workers and timer did
  // not come along, and the locks they held at the fork stay held for ever,
  // so the child leaves the parent's instance (and every task on it) alone.
  // One atomic load once built.
  static SharedRuntime& global();

  // A private run time with `workers` worker threads (at least one). Its
  // destructor stops and joins the threads, then cancels every task that has
  // not finished, destroying its frames on the destroying thread.
  explicit SharedRuntime(std::size_t workers);
  ~SharedRuntime() override;
  SharedRuntime(const SharedRuntime&) = delete;
  SharedRuntime& operator=(const SharedRuntime&) = delete;

  // Starts `task` on a worker; it runs until it finishes or is cancelled.
  template <typename T>
  JoinHandle<T> spawn(Task<T> task) {
    auto context =
        std::make_shared<detail::SpawnedTask<T>>(static_cast<detail::Scheduler&>(*this));
    context->start(detail::run_root(std::move(task), &context->slot).handle());
    return JoinHandle<T>(std::move(context));
  }

  const RuntimeClock& clock() const noexcept override { return clock_; }
  Instant now() const noexcept { return clock_.now(); }
  std::size_t worker_count() const noexcept { return workers_.size(); }

  // For a scheduler that borrows this run time's threads (an event loop's
  // call tasks, src/python/awaited/loop_inbox.h), on this run time's clock: queues a
  // task of that scheduler on the workers (which run its step like any
  // other), and fires its timers from this run time's timer thread (a fired
  // timer wakes the task through its own scheduler). Any thread.
  void run_borrowed(std::shared_ptr<detail::TaskContext> task) { schedule(std::move(task)); }
  // This run time as the scheduler of a task context made by the caller.
  detail::Scheduler& scheduler() noexcept { return *this; }
  void add_borrowed_timer(detail::TimerEntry& entry) { add_timer(entry); }
  void remove_borrowed_timer(detail::TimerEntry& entry) noexcept { remove_timer(entry); }

 private:
  static SharedRuntime& build_global();
  static void forget_global_in_child() noexcept;
  static const int fork_handler_registered_;

  void stop_threads() noexcept;
  void worker_main(std::size_t index);
  void timer_main();
  void schedule(std::shared_ptr<detail::TaskContext> task) override;
  // Whether a sleeping worker must be woken for newly queued work (and, if
  // so, counts it as on its way). Queue lock held.
  bool should_wake_worker();
  void add_timer(detail::TimerEntry& entry) override;
  void remove_timer(detail::TimerEntry& entry) noexcept override;
  void task_started(detail::TaskContext& task) override;
  void task_finished(detail::TaskContext& task) noexcept override;

  RuntimeClock clock_{RuntimeClock::Kind::real};

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::shared_ptr<detail::TaskContext>> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for spinning workers
  std::size_t sleeping_workers_ = 0;
  std::size_t spinning_workers_ = 0;
  std::size_t waking_workers_ = 0;  // notified, not yet back from their wait
  bool stopping_ = false;  // guarded by queue_mutex_ (workers) and timer_mutex_ (timer)

  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  detail::TimerHeap timers_;
  bool timer_stopping_ = false;

  std::mutex live_mutex_;
  detail::TaskContext* live_head_ = nullptr;

  std::vector<std::thread> workers_;
  std::thread timer_thread_;

  // In a forked child: the next parent instance left behind (runtime.cpp).
  SharedRuntime* forgotten_next_ = nullptr;
};

}  // namespace varn
