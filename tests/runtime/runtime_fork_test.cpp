// The process's shared run time across fork(): the child builds its own on
// first use (the parent's workers and timer thread do not exist there), and
// the parent's goes on as before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "runtime/task.h"
#include "support/internal_error.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::wait_for_child;

using namespace std::chrono_literals;

Task<int> sleep_then(int value) {
  co_await sleep_for(5ms);
  co_return value;
}

TEST(RuntimeFork, ChildBuildsItsOwnSharedRuntime) {
#if defined(__SANITIZE_ADDRESS__)
  // The child's workers may wait for ever on the sanitizer allocator's lock,
  // held by one of the parent's threads at the fork: the sanitizer's own
  // limit in a child of a threaded process (tests/python/test_fork.py skips
  // its fork tests under it for the same reason).
  GTEST_SKIP() << "fork of a threaded process under AddressSanitizer";
#endif
  SharedRuntime& parent = SharedRuntime::global();
  ASSERT_EQ(parent.spawn(sleep_then(1)).join(), 1);

  // At the fork one task waits on a long timer and one holds a worker
  // mid-step.
  JoinHandle<int> sleeper = parent.spawn(sleep_then(0));
  auto parked = parent.spawn([]() -> Task<void> {
    co_await sleep_for(10s);
  }());
  std::promise<void> entered;
  std::promise<void> release;
  auto busy = parent.spawn([](std::promise<void>* entered, std::shared_future<void> release) -> Task<void> {
    entered->set_value();
    release.wait();
    co_return;
  }(&entered, release.get_future().share()));
  entered.get_future().wait();

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe exits from here: no gtest assertions.
    SharedRuntime& child = SharedRuntime::global();
    if (&child == &parent || &SharedRuntime::global() != &child) ::_exit(2);
    JoinHandle<int> handles[4] = {child.spawn(sleep_then(10)), child.spawn(sleep_then(11)),
                                  child.spawn(sleep_then(12)), child.spawn(sleep_then(13))};
    int sum = 0;
    for (auto& handle : handles) {
      if (!handle.wait_for(5s)) ::_exit(3);
      sum += handle.join().value_or(0);
    }
    ::_exit(sum == 46 ? 0 : 4);
  }

  EXPECT_EQ(wait_for_child(pid, 20s), 0);
  release.set_value();
  EXPECT_TRUE(busy.wait_for(5s));
  EXPECT_EQ(sleeper.join(), 0);
  parked.cancel();
  EXPECT_TRUE(parked.wait_for(5s));
  EXPECT_EQ(&SharedRuntime::global(), &parent);
  EXPECT_EQ(parent.spawn(sleep_then(7)).join(), 7);
}

Task<int> wait_then(std::promise<void>* entered, std::shared_future<void> release, int value) {
  entered->set_value();
  release.wait();  // holds the driving thread inside a step
  co_return value;
}

TEST(RuntimeFork, ChildForgetsTheDrivingThreadOfACurrentThreadRuntime) {
  CurrentThreadRuntime runtime(RuntimeClock::Kind::paused);
  runtime.advance(1500ms);
  const Instant before = runtime.now();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Another thread drives the run time (inside a step) when this one forks.
  std::thread driver([&] { EXPECT_EQ(runtime.block_on(wait_then(&entered, released, 1)), 1); });
  entered.get_future().wait();

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    runtime.forget_after_fork();
    if (runtime.now() != before) ::_exit(2);  // the clock stays
    if (runtime.block_on(sleep_then(9)) != 9) ::_exit(3);
    ::_exit(runtime.now() == before + 5ms ? 0 : 4);
  }
  EXPECT_EQ(wait_for_child(pid, 20s), 0);
  release.set_value();
  driver.join();
  EXPECT_EQ(runtime.block_on(sleep_then(2)), 2);
}

}  // namespace
}  // namespace varn
