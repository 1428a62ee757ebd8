// The run times with real threads: spawning and cancelling on the shared run
// time, one-shots completed from other threads, real-time deadlines, and the
// FIFO mutex shared by blocking threads and awaiting tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/deadline.h"
#include "runtime/fifo_mutex.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "runtime/task.h"
#include "runtime/runtime_test_support.h"

namespace varn {
namespace {

using namespace std::chrono_literals;

using testing::Tracked;

// Polls `condition` for up to five seconds.
bool eventually(const std::function<bool()>& condition) {
  auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class SharedRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { Tracked::alive = 0; }
  void TearDown() override { EXPECT_EQ(Tracked::alive, 0) << "a frame outlived its task"; }
  SharedRuntime runtime{4};
};

TEST_F(SharedRuntimeTest, SpawnRunsOnAWorkerAndJoinGivesTheValueOrException) {
  // A lambda coroutine reads its captures through the closure object, which
  // must therefore outlive the spawned task: keep it in a named local.
  auto caller = std::this_thread::get_id();
  auto body = [&]() -> Task<std::string> {
    EXPECT_NE(std::this_thread::get_id(), caller);
    co_await sleep_for(1ms);
    co_return "done";
  };
  auto handle = runtime.spawn(body());
  EXPECT_EQ(handle.join(), "done");
  EXPECT_FALSE(handle.is_cancelled());

  auto failing = runtime.spawn([]() -> Task<int> {
    co_await yield_now();
    throw std::runtime_error("task failed");
  }());
  EXPECT_THROW(failing.join(), std::runtime_error);

  // The process-wide run time works the same way.
  EXPECT_GE(SharedRuntime::global().worker_count(), 1u);
  EXPECT_EQ(SharedRuntime::global().spawn([]() -> Task<int> { co_return 3; }()).join(), 3);
}

TEST_F(SharedRuntimeTest, ADroppedHandleLeavesTheTaskRunningToItsEnd) {
  auto [tx, rx] = make_oneshot<int>();
  std::atomic<int> got{0};
  runtime.spawn([](OneShotReceiver<int> rx, std::atomic<int>& got, Tracked) -> Task<void> {
    got = (co_await rx).value_or(-1);
  }(std::move(rx), got, Tracked{}));  // handle dropped at once
  EXPECT_TRUE(tx.send(8));
  ASSERT_TRUE(eventually([&] { return got == 8 && Tracked::alive == 0; }));
}

TEST_F(SharedRuntimeTest, WorkersReadTheRealClockComparableWithAPausedOrigin) {
  // An engine takes its origin on its handle's paused clock and later reads
  // "now" on a worker of the shared run time.
  CurrentThreadRuntime handle_runtime(RuntimeClock::Kind::paused);
  Instant origin;
  {
    auto scope = handle_runtime.enter();
    origin = runtime_now();
  }
  EXPECT_EQ(origin, handle_runtime.now());
  auto elapsed = runtime.spawn([](Instant origin) -> Task<Duration> {
                            co_await sleep_for(2ms);
                            co_return runtime_now() - origin;
                          }(origin))
                     .join();
  ASSERT_TRUE(elapsed.has_value());
  EXPECT_GE(*elapsed, 2ms);
  EXPECT_LT(*elapsed, 5s);
}

TEST_F(SharedRuntimeTest, CancellingASuspendedTaskDestroysItsFrameAtOnce) {
  auto [tx, rx] = make_oneshot<int>();
  std::atomic<bool> resumed{false};
  auto handle = runtime.spawn([](OneShotReceiver<int> rx, Tracked, std::atomic<bool>& resumed)
                                  -> Task<void> {
    co_await rx;
    resumed = true;
  }(std::move(rx), Tracked{}, resumed));
  ASSERT_TRUE(eventually([&] { return Tracked::alive == 1; }));
  handle.cancel();
  ASSERT_TRUE(handle.wait_for(5s));
  EXPECT_TRUE(handle.is_cancelled());
  EXPECT_FALSE(handle.join());
  EXPECT_EQ(Tracked::alive, 0);
  // The receiver went with the frame: a late send is refused and resumes nothing.
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(resumed);
}

TEST_F(SharedRuntimeTest, CancellingARunningTaskAbandonsItAtItsNextSuspensionPoint) {
  std::atomic<bool> started{false}, go{false}, after_yield{false};
  auto body = [&](Tracked) -> Task<int> {
    started = true;
    while (!go) std::this_thread::yield();  // busy in its first step
    co_await yield_now();
    after_yield = true;
    co_return 1;
  };
  auto handle = runtime.spawn(body(Tracked{}));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  handle.cancel();
  go = true;
  EXPECT_EQ(handle.join(), std::nullopt);
  EXPECT_FALSE(after_yield);
}

TEST_F(SharedRuntimeTest, OneShotCompletedFromAnotherThreadResumesOnTheOwningRunTime) {
  // On the shared run time.
  auto [tx, rx] = make_oneshot<std::string>();
  auto handle = runtime.spawn([](OneShotReceiver<std::string> rx) -> Task<std::string> {
    auto v = co_await rx;
    co_return v.value_or("closed");
  }(std::move(rx)));
  std::thread completer([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("from python")); });
  completer.join();
  EXPECT_EQ(handle.join(), "from python");

  // On a handle's run time: the task continues on the block_on thread.
  CurrentThreadRuntime current;
  auto [tx2, rx2] = make_oneshot<int>();
  std::thread late([tx2 = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(5ms);
    tx2.send(9);
  });
  auto driver = std::this_thread::get_id();
  int got = current.block_on([&]() -> Task<int> {
    auto v = co_await rx2;
    EXPECT_EQ(std::this_thread::get_id(), driver);
    co_return v.value_or(-1);
  }());
  late.join();
  EXPECT_EQ(got, 9);
}

TEST_F(SharedRuntimeTest, OneShotReportsClosedWhenTheSenderGoesWithoutSending) {
  auto [tx, rx] = make_oneshot<int>();
  auto handle = runtime.spawn([](OneShotReceiver<int> rx) -> Task<bool> {
    auto v = co_await rx;
    co_return v.has_value();
  }(std::move(rx)));
  std::thread dropper([tx = std::move(tx)]() mutable { OneShotSender<int> gone = std::move(tx); });
  dropper.join();
  EXPECT_EQ(handle.join(), false);

  // A value sent before anyone awaits is kept for the receiver.
  auto [tx2, rx2] = make_oneshot<int>();
  EXPECT_TRUE(tx2.send(4));
  EXPECT_FALSE(tx2.send(5));
  CurrentThreadRuntime current;
  EXPECT_EQ(current.block_on([&]() -> Task<int> { co_return (co_await rx2).value_or(-1); }()), 4);
}

TEST_F(SharedRuntimeTest, RealTimeDeadlineCutsOffAnOperationWaitingTenSeconds) {
  auto start = std::chrono::steady_clock::now();
  auto handle = runtime.spawn([]() -> Task<bool> {
    auto r = co_await with_deadline(500ms, [](Tracked) -> Task<void> {
      co_await sleep_for(10s);
    }(Tracked{}));
    co_return r.has_value();
  }());
  EXPECT_EQ(handle.join(), false);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);

  // An operation completed from another thread in time keeps its value.
  auto [tx, rx] = make_oneshot<int>();
  auto in_time = runtime.spawn([](OneShotReceiver<int> rx) -> Task<int> {
    auto r = co_await with_deadline(10s, [](OneShotReceiver<int> rx) -> Task<int> {
      co_return (co_await rx).value_or(-1);
    }(std::move(rx)));
    co_return r.value_or(-2);
  }(std::move(rx)));
  std::thread([tx = std::move(tx)]() mutable { tx.send(11); }).join();
  EXPECT_EQ(in_time.join(), 11);
}

TEST_F(SharedRuntimeTest, RealTimeDeadlineLetsTheRunningStepFinish) {
  // The deadline passes while the operation is running (busy on the worker,
  // as a synchronous piece of work would be): the step that is running
  // completes the operation and its value is kept, in the first step as in a
  // step after a suspension.
  struct Case {
    const char* name;
    bool suspend_first;
  };
  for (const Case& c : {Case{"first step", false}, Case{"resumed step", true}}) {
    SCOPED_TRACE(c.name);
    auto handle = runtime.spawn([](bool suspend_first) -> Task<int> {
      auto operation = [](bool suspend_first) -> Task<int> {
        if (suspend_first) co_await yield_now();  // resumed by its own wake, whatever the load
        std::this_thread::sleep_for(30ms);  // well past the deadline
        co_return 3;
      };
      auto r = co_await with_deadline(5ms, operation(suspend_first));
      // A deadline that fired during the step is void now: it must not
      // resume this coroutine out of turn, cutting its next wait short.
      auto before = std::chrono::steady_clock::now();
      co_await sleep_for(10ms);
      if (std::chrono::steady_clock::now() - before < 10ms) co_return -2;
      co_return r.value_or(-1);
    }(c.suspend_first));
    EXPECT_EQ(handle.join(), 3);
  }
}

TEST_F(SharedRuntimeTest, PausedDeadlineTooFarToRepresentIsNoDeadline) {
  // A timeout whose deadline saturates cannot be represented: it must not
  // become a timer at the end of time that the paused clock jumps to while
  // the operation waits for a completion from another thread.
  CurrentThreadRuntime paused(RuntimeClock::Kind::paused);
  Instant start = paused.now();
  auto [tx, rx] = make_oneshot<int>();
  std::thread late([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(5);
  });
  auto operation = [](OneShotReceiver<int> rx) -> Task<int> {
    co_return (co_await rx).value_or(-1);
  };
  auto result = paused.block_on([&]() -> Task<std::expected<int, DeadlineExceeded>> {
    co_return co_await with_deadline(duration_from_ms(UINT64_MAX), operation(std::move(rx)));
  }());
  late.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 5);
  EXPECT_EQ(paused.now(), start);  // the clock did not move
}

// --- AsyncFifoMutex ---------------------------------------------------------

TEST_F(SharedRuntimeTest, MutexServesBlockingThreadsAndTasksInArrivalOrder) {
  AsyncFifoMutex<std::vector<int>> mutex;
  auto holder = mutex.lock_blocking();
  constexpr int kWaiters = 12;
  std::vector<std::thread> threads;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < kWaiters; ++i) {
    if (i % 3 == 0) {
      threads.emplace_back([&mutex, i] {
        auto guard = mutex.lock_blocking();
        guard->push_back(i);
      });
    } else {
      tasks.push_back(runtime.spawn([](AsyncFifoMutex<std::vector<int>>& m, int i) -> Task<void> {
        auto guard = co_await m.lock();
        co_await yield_now();  // hold it across a suspension
        guard->push_back(i);
      }(mutex, i)));
    }
    // The next waiter arrives only once this one is queued.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_FALSE(mutex.try_lock().has_value());  // taken and waited for: no overtaking
  holder.unlock();
  for (auto& t : threads) t.join();
  for (auto& t : tasks) EXPECT_TRUE(t.join());
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(**guard, expected);
}

TEST_F(SharedRuntimeTest, CancelledQueuedWaiterLeavesTheQueueWithoutTakingTheLock) {
  AsyncFifoMutex<std::vector<std::string>> mutex;
  auto holder = mutex.lock_blocking();
  auto waiter = [](AsyncFifoMutex<std::vector<std::string>>& m, std::string name) -> Task<void> {
    auto guard = co_await m.lock();
    guard->push_back(name);
  };
  auto first = runtime.spawn(waiter(mutex, "first"));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  auto cancelled = runtime.spawn(waiter(mutex, "cancelled"));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));
  std::thread last([&] { mutex.lock_blocking()->push_back("thread"); });
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 3; }));

  cancelled.cancel();
  EXPECT_FALSE(cancelled.join());
  EXPECT_EQ(mutex.waiting(), 2u);

  holder->push_back("holder");
  holder.unlock();
  EXPECT_TRUE(first.join());
  last.join();
  EXPECT_EQ(*mutex.lock_blocking(),
            (std::vector<std::string>{"holder", "first", "thread"}));
}

// Turns reserved one after another are served in that order, whatever order
// their tasks arrive in; a turn handed over before its task arrived is found
// granted; a turn dropped unused (queued, or already granted) passes the lock on.
TEST_F(SharedRuntimeTest, ReservedTurnsAreServedInReservationOrderWhenTheirTasksArriveLater) {
  using Mutex = AsyncFifoMutex<std::vector<int>>;
  Mutex mutex;
  auto user = [](Mutex& m, Mutex::Turn turn, int i) -> Task<void> {
    auto guard = co_await m.lock(std::move(turn));
    co_await yield_now();  // hold it across a suspension
    guard->push_back(i);
  };
  constexpr int kTurns = 8;
  std::vector<Mutex::Turn> turns;
  for (int i = 0; i < kTurns; ++i) turns.push_back(mutex.reserve());
  EXPECT_EQ(mutex.waiting(), static_cast<std::size_t>(kTurns - 1));  // the first holds the lock
  auto dropped_while_queued = mutex.reserve();
  auto dropped_after_grant = mutex.reserve();
  std::thread thread([&] { mutex.lock_blocking()->push_back(100); });
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(kTurns + 2); }));
  dropped_while_queued = Mutex::Turn();
  EXPECT_EQ(mutex.waiting(), static_cast<std::size_t>(kTurns + 1));

  // The tasks arrive in reverse order: the last reserved is queued first.
  std::vector<JoinHandle<void>> tasks;
  for (int i = kTurns - 1; i >= 0; --i) tasks.push_back(runtime.spawn(user(mutex, std::move(turns[i]), i)));
  for (auto& t : tasks) EXPECT_TRUE(t.join());
  // All eight are served; the next turn is granted with nobody to take it.
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  dropped_after_grant = Mutex::Turn();  // passes the lock to the thread
  thread.join();
  std::vector<int> expected;
  for (int i = 0; i < kTurns; ++i) expected.push_back(i);
  expected.push_back(100);
  EXPECT_EQ(*mutex.lock_blocking(), expected);
}

// A task cancelled before it used its reserved turn gives the turn up.
TEST_F(SharedRuntimeTest, CancelledTaskGivesItsReservedTurnUp) {
  using Mutex = AsyncFifoMutex<std::vector<std::string>>;
  Mutex mutex;
  auto holder = mutex.lock_blocking();
  auto user = [](Mutex& m, Mutex::Turn turn, std::string name) -> Task<void> {
    auto guard = co_await m.lock(std::move(turn));
    guard->push_back(name);
  };
  auto first_turn = mutex.reserve();
  auto cancelled = runtime.spawn(user(mutex, mutex.reserve(), "cancelled"));
  auto first = runtime.spawn(user(mutex, std::move(first_turn), "first"));
  ASSERT_EQ(mutex.waiting(), 2u);
  cancelled.cancel();
  EXPECT_FALSE(cancelled.join());
  EXPECT_EQ(mutex.waiting(), 1u);
  holder.unlock();
  EXPECT_TRUE(first.join());
  EXPECT_EQ(*mutex.lock_blocking(), (std::vector<std::string>{"first"}));
}

TEST_F(SharedRuntimeTest, GuardHeldByACancelledTaskIsReleased) {
  AsyncFifoMutex<int> mutex(0);
  auto [tx, rx] = make_oneshot<int>();
  auto owner = runtime.spawn([](AsyncFifoMutex<int>& m, OneShotReceiver<int> rx) -> Task<void> {
    auto guard = co_await m.lock();
    *guard = 1;
    co_await rx;  // never sent: holds the lock until cancelled
    *guard = 2;
  }(mutex, std::move(rx)));
  ASSERT_TRUE(eventually([&] { return !mutex.try_lock().has_value(); }));
  std::atomic<int> seen{-1};
  std::thread blocked([&] { seen = *mutex.lock_blocking(); });
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  owner.cancel();
  blocked.join();
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(owner.join());  // ended by cancellation, not by running on
  EXPECT_TRUE(owner.is_cancelled());
}

TEST_F(SharedRuntimeTest, ExceptionWhileHoldingTheGuardReleasesTheLock) {
  AsyncFifoMutex<int> mutex(0);
  auto holder = mutex.lock_blocking();
  auto thrower = [](AsyncFifoMutex<int>& m) -> Task<void> {
    auto guard = co_await m.lock();
    *guard = 1;
    co_await yield_now();
    throw std::runtime_error("failed under the lock");
  };
  auto failing = runtime.spawn(thrower(mutex));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  std::thread next([&] { *mutex.lock_blocking() += 10; });
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));
  holder.unlock();
  EXPECT_THROW(failing.join(), std::runtime_error);
  next.join();
  EXPECT_EQ(*mutex.lock_blocking(), 11);
}

TEST_F(SharedRuntimeTest, DeadlineAbandonsAQueuedWaiterAndTheLockStaysUsable) {
  AsyncFifoMutex<int> mutex(0);
  auto holder = mutex.lock_blocking();
  auto timed = runtime.spawn([](AsyncFifoMutex<int>& m) -> Task<bool> {
    auto r = co_await with_deadline(20ms, [](AsyncFifoMutex<int>& m) -> Task<void> {
      auto guard = co_await m.lock();
      *guard = 99;
    }(m));
    co_return r.has_value();
  }(mutex));
  EXPECT_EQ(timed.join(), false);
  EXPECT_EQ(mutex.waiting(), 0u);
  holder.unlock();
  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 0);
}

TEST_F(SharedRuntimeTest, LockHandedToATaskCancelledBeforeItRunsIsPassedOn) {
  // One worker, kept busy, so that the lock is handed to the queued task while
  // the task cannot run yet; the task is then cancelled.
  SharedRuntime single(1);
  AsyncFifoMutex<std::vector<std::string>> mutex;
  auto holder = mutex.lock_blocking();
  auto waiter = [](AsyncFifoMutex<std::vector<std::string>>& m) -> Task<void> {
    auto guard = co_await m.lock();
    guard->push_back("cancelled task");
  };
  auto task = single.spawn(waiter(mutex));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  std::atomic<bool> thread_got_it{false};
  std::thread next([&] {
    mutex.lock_blocking()->push_back("thread");
    thread_got_it = true;
  });
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));

  std::atomic<bool> release_worker{false};
  auto busy_body = [&]() -> Task<void> {
    while (!release_worker) std::this_thread::yield();
    co_return;
  };
  auto busy = single.spawn(busy_body());
  holder.unlock();  // handed to the task, which waits behind `busy`
  EXPECT_EQ(mutex.waiting(), 1u);
  task.cancel();
  release_worker = true;
  EXPECT_FALSE(task.join());
  // The thread gets the lock the task never used (a lost lock would leave it
  // blocked: then the test ends at once rather than hanging).
  if (!eventually([&] { return thread_got_it.load(); })) std::abort();
  next.join();
  EXPECT_TRUE(busy.join());
  EXPECT_EQ(*mutex.lock_blocking(), std::vector<std::string>{"thread"});
}

// Suspends the running task and hands its waker to the test, which plays the
// part of a completion that arrives late.
struct ManualWait {
  detail::Waker* out;
  std::atomic<bool>* registered = nullptr;  // set once *out may be read
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    *out = detail::suspend_current(h, "manual");
    if (registered != nullptr) registered->store(true);
  }
  void await_resume() const noexcept {}
};

TEST_F(SharedRuntimeTest, AWakeThatLostItsRaceNeverResumesAnything) {
  detail::Waker stale, current;
  std::atomic<bool> waiting_again{false};
  auto body = [&]() -> Task<int> {
    auto abandoned = [&](Tracked) -> Task<void> { co_await ManualWait{&stale}; };
    auto r = co_await with_deadline(1ms, abandoned(Tracked{}));
    EXPECT_FALSE(r.has_value());
    co_await ManualWait{&current, &waiting_again};
    co_return 5;
  };
  auto handle = runtime.spawn(body());
  ASSERT_TRUE(eventually([&] { return waiting_again.load(); }));
  EXPECT_EQ(Tracked::alive, 0);  // the frame that `stale` names is gone
  // Dropped although the task is suspended again, on a newer wait: resuming
  // the coroutine it names would touch freed memory.
  stale.wake();
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(handle.is_finished());
  current.wake();
  EXPECT_EQ(handle.join(), 5);
  current.wake();  // a task that finished ignores wakes
}

TEST_F(SharedRuntimeTest, DestroyingAPrivateRuntimeCancelsWhatIsLeft) {
  auto [tx, rx] = make_oneshot<int>();
  {
    SharedRuntime doomed(2);
    doomed.spawn([](OneShotReceiver<int> rx, Tracked) -> Task<void> { co_await rx; }(std::move(rx),
                                                                                     Tracked{}));
    doomed.spawn([](Tracked) -> Task<void> { co_await sleep_for(1h); }(Tracked{}));
    ASSERT_TRUE(eventually([&] { return Tracked::alive == 2; }));
  }
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_FALSE(tx.send(1));
}

TEST_F(SharedRuntimeTest, DestroyingAPrivateRuntimeRunsNoFurtherStepOfAQueuedTask) {
  // One worker, busy while the run time is destroyed, with two tasks queued
  // behind it: once the workers are stopped, what is left is only torn down;
  // no step of it runs on the destroying thread.
  std::atomic<bool> release{false}, busy_started{false}, queued_ran{false};
  std::thread releaser;
  {
    SharedRuntime doomed(1);
    auto busy = [&]() -> Task<void> {
      busy_started = true;
      while (!release) std::this_thread::yield();
      co_return;
    };
    auto queued = [&](Tracked) -> Task<void> {
      queued_ran = true;
      co_return;
    };
    doomed.spawn(busy());
    if (!eventually([&] { return busy_started.load(); })) {
      release = true;
      FAIL() << "the worker never started the busy task";
    }
    doomed.spawn(queued(Tracked{}));
    doomed.spawn(queued(Tracked{}));
    // Let the worker go only once the destructor is waiting for it.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(30ms);
      release = true;
    });
  }
  releaser.join();
  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(Tracked::alive, 0);
}

}  // namespace
}  // namespace varn
