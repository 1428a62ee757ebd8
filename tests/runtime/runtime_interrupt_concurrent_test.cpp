// Interruptible waits: with a blocking hook that polls, a block_on parked on
// a timer or a wake, and a blocking FIFO lock wait, end with Interrupted once
// the hook says so; what they waited for is given up (the task cancelled and
// its frames destroyed, the lock's queue left), and the pieces work on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "runtime/fifo_mutex.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "runtime_test_support.h"
#include "support/blocking.h"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testing::Tracked;

// Polls every millisecond; interrupts from the `after`-th poll on.
struct PollingHook final : BlockingHook {
  explicit PollingHook(int after) : after(after) {}
  void before_blocking() noexcept override { ++blocked; }
  std::chrono::milliseconds poll_interval() const noexcept override { return 1ms; }
  bool interrupted() noexcept override { return ++polls >= after; }
  int after;
  std::atomic<int> polls{0};
  int blocked = 0;
};

Task<int> sleep_long(Tracked) {
  co_await sleep_for(std::chrono::hours(1));
  co_return 1;
}

Task<int> wait_for_value(OneShotReceiver<int> receiver, Tracked) {
  auto value = co_await receiver;
  co_return value.value_or(-1);
}

TEST(RuntimeInterrupt, BlockOnCancelsItsTaskAndThrows) {
  CurrentThreadRuntime runtime;
  {
    PollingHook hook(3);
    BlockingHookScope scope(&hook);
    EXPECT_THROW(runtime.block_on(sleep_long(Tracked())), Interrupted);
    EXPECT_EQ(hook.polls.load(), 3);
    EXPECT_GE(hook.blocked, 1);
  }
  EXPECT_EQ(Tracked::alive.load(), 0);  // the frames are gone
  {
    PollingHook hook(2);
    BlockingHookScope scope(&hook);
    auto [sender, receiver] = make_oneshot<int>();
    EXPECT_THROW(runtime.block_on(wait_for_value(std::move(receiver), Tracked())), Interrupted);
    EXPECT_FALSE(sender.receiver_alive());
  }
  EXPECT_EQ(Tracked::alive.load(), 0);
  // Without polling nothing is asked; the run time is usable again.
  PollingHook never(1);
  never.after = 1000000;
  BlockingHookScope scope(&never);
  auto [sender, receiver] = make_oneshot<int>();
  std::thread later([&sender] {
    std::this_thread::sleep_for(5ms);
    sender.send(7);
  });
  EXPECT_EQ(runtime.block_on(wait_for_value(std::move(receiver), Tracked())), 7);
  later.join();
}

TEST(RuntimeInterrupt, ABlockingLockWaitLeavesTheQueue) {
  AsyncFifoMutex<int> mutex(0);
  auto held = mutex.lock_blocking();
  {
    PollingHook hook(4);
    BlockingHookScope scope(&hook);
    EXPECT_THROW((void)mutex.lock_blocking(), Interrupted);
  }
  EXPECT_EQ(mutex.waiting(), 0u);
  held.unlock();
  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());  // nobody was handed the lock
  again->unlock();

  // A polling waiter whose hook does not interrupt is served as ever.
  auto holder = mutex.lock_blocking();
  std::thread waiter([&] {
    PollingHook hook(1);
    hook.after = 1000000;
    BlockingHookScope scope(&hook);
    auto guard = mutex.lock_blocking();
    *guard += 1;
  });
  while (mutex.waiting() == 0) std::this_thread::yield();
  holder.unlock();
  waiter.join();
  EXPECT_EQ(*mutex.lock_blocking(), 1);
}

}  // namespace
}  // namespace varn
