// Stress: thousands of tasks on the shared run time sleep, race deadlines
// against one-shots completed (or dropped) by other threads, contend for the
// FIFO mutex with blocking threads, and are cancelled while all of that is
// going on. Afterwards every frame must be gone, every task finished, and the
// mutex's count must match the increments made under it. Run under the
// sanitizers, this is what shows that no registration outlives its waiter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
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

// Other threads that complete one-shots: each sender is sent a value after a
// short random delay, or dropped without a value.
class Completers {
 public:
  explicit Completers(int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, i] { run(static_cast<unsigned>(i)); });
    }
  }
  ~Completers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void add(OneShotSender<int> sender) {
    {
      std::lock_guard lock(mutex_);
      senders_.push_back(std::move(sender));
    }
    cv_.notify_one();
  }

 private:
  void run(unsigned seed) {
    std::mt19937 rng(seed);
    for (;;) {
      OneShotSender<int> sender;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !senders_.empty(); });
        if (senders_.empty()) return;
        sender = std::move(senders_.front());
        senders_.pop_front();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
      if (rng() % 8 != 0) sender.send(static_cast<int>(rng() % 100));
      // else: dropped here, closing the channel without a value
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<OneShotSender<int>> senders_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

struct Shared {
  AsyncFifoMutex<long> counter{0};
  long plain = 0;  // touched only under the mutex: a data race shows under TSan
  std::atomic<long> increments{0};
  std::atomic<int> values{0}, closed{0}, timeouts{0};
};

Task<void> increment(Shared& shared) {
  auto guard = co_await shared.counter.lock();
  ++*guard;
  ++shared.plain;
  ++shared.increments;
}

Task<void> worker_task(Shared& shared, OneShotReceiver<int> rx, int mode, int jitter, Tracked) {
  switch (mode) {
    case 0:
      co_await sleep_for(std::chrono::microseconds(jitter * 7));
      co_await increment(shared);
      break;
    case 1: {
      auto wait = [](OneShotReceiver<int> rx) -> Task<std::optional<int>> { co_return co_await rx; };
      // Half race a short deadline, half wait long enough to get the value.
      auto timeout = jitter < 25 ? Duration(std::chrono::microseconds(jitter * 20)) : Duration(5s);
      auto r = co_await with_deadline(timeout, wait(std::move(rx)));
      if (!r) {
        ++shared.timeouts;
      } else if (r->has_value()) {
        ++shared.values;
      } else {
        ++shared.closed;
      }
      break;
    }
    case 2: {
      auto held = [](Shared& shared, int jitter) -> Task<void> {
        auto guard = co_await shared.counter.lock();
        co_await sleep_for(std::chrono::microseconds(jitter));
        ++*guard;
        ++shared.plain;
        ++shared.increments;
      };
      auto r = co_await with_deadline(std::chrono::microseconds(200 + jitter), held(shared, jitter));
      if (!r) ++shared.timeouts;
      break;
    }
    case 3: {
      auto v = co_await rx;
      if (v) co_await increment(shared);
      break;
    }
    default:
      for (int i = 0; i < 3; ++i) {
        co_await yield_now();
        co_await sleep_for(std::chrono::microseconds(jitter));
      }
      co_await increment(shared);
      break;
  }
}

TEST(RuntimeStress, ThousandsOfTasksRacingTimersChannelsLocksAndCancellation) {
  constexpr int kTasks = 3000;
  Tracked::alive = 0;
  Shared shared;
  {
    SharedRuntime runtime(4);
    Completers completers(3);
    std::atomic<bool> stop_blockers{false};
    std::vector<std::thread> blockers;
    for (int b = 0; b < 2; ++b) {
      blockers.emplace_back([&] {
        while (!stop_blockers) {
          auto guard = shared.counter.lock_blocking();
          ++*guard;
          ++shared.plain;
          ++shared.increments;
        }
      });
    }

    std::mt19937 rng(12345);
    std::vector<JoinHandle<void>> handles;
    handles.reserve(kTasks);
    int cancelled_requests = 0;
    for (int i = 0; i < kTasks; ++i) {
      auto [tx, rx] = make_oneshot<int>();
      completers.add(std::move(tx));
      handles.push_back(runtime.spawn(
          worker_task(shared, std::move(rx), i % 5, static_cast<int>(rng() % 50), Tracked{})));
      // Cancel an earlier task now and then: it may be queued, running,
      // suspended on any of the waits, or already finished.
      if (rng() % 3 == 0) {
        handles[rng() % handles.size()].cancel();
        ++cancelled_requests;
      }
    }
    for (auto& handle : handles) {
      ASSERT_TRUE(handle.wait_for(20s)) << "a task never finished";
    }
    stop_blockers = true;
    for (auto& t : blockers) t.join();

    int cancelled = 0;
    for (auto& handle : handles) cancelled += handle.is_cancelled() ? 1 : 0;
    EXPECT_LE(cancelled, cancelled_requests);
    EXPECT_EQ(Tracked::alive, 0);
  }
  EXPECT_EQ(Tracked::alive, 0);
  auto guard = shared.counter.try_lock();
  ASSERT_TRUE(guard.has_value()) << "the mutex was left locked";
  EXPECT_EQ(shared.counter.waiting(), 0u);
  EXPECT_EQ(**guard, shared.increments.load());
  EXPECT_EQ(shared.plain, shared.increments.load());
  // The mix really raced: some waits were cut off, some values arrived.
  EXPECT_GT(shared.timeouts.load(), 0);
  EXPECT_GT(shared.values.load(), 0);
}

TEST(RuntimeStress, HandleRunTimeResumesForeignCompletionsOnItsOwnThread) {
  // A paused handle's run time whose task awaits one-shots completed on other
  // threads, some under deadlines: the paused clock jumps to the deadline as
  // soon as nothing is ready, so waits either get their value in the step
  // that received it or are cut off, and always continue on the driver.
  CurrentThreadRuntime runtime(RuntimeClock::Kind::paused);
  Completers completers(2);
  auto driver = std::this_thread::get_id();
  auto body = [&]() -> Task<int> {
    int delivered = 0;
    for (int i = 0; i < 300; ++i) {
      auto [tx, rx] = make_oneshot<int>();
      completers.add(std::move(tx));
      if (i % 2 == 0) {
        auto v = co_await rx;
        delivered += v ? 1 : 0;
      } else {
        auto wait = [](OneShotReceiver<int> rx) -> Task<std::optional<int>> { co_return co_await rx; };
        auto r = co_await with_deadline(1ms, wait(std::move(rx)));
        delivered += (r && *r) ? 1 : 0;
      }
      EXPECT_EQ(std::this_thread::get_id(), driver);
    }
    co_return delivered;
  };
  int delivered = runtime.block_on(body());
  EXPECT_GT(delivered, 0);
}

}  // namespace
}  // namespace varn
