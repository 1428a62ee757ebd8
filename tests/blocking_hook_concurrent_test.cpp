// The per-thread blocking hook is called before every real wait of the run
// time, the FIFO lock, the SQLite journal and the event feed's flush, and
// never on paths that go on without waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/events/event_channel.h"
#include "engine/events/event_sink.h"
#include "journal/sqlite_journal.h"
#include "runtime/fifo_mutex.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "support/blocking.h"
#include "test_support.h"

namespace varn::testing {
namespace {

struct CountingHook final : BlockingHook {
  void before_blocking() noexcept override { calls.fetch_add(1); }
  std::atomic<int> calls{0};
};

Task<int> ready_value() { co_return 7; }

Task<int> sleeper(Duration wait) {
  co_await sleep_for(wait);
  co_return 1;
}

TEST(BlockingHook, RunTimeCallsItOnlyWhenItParks) {
  CountingHook hook;
  BlockingHookScope scope(&hook);
  CurrentThreadRuntime real;
  EXPECT_EQ(real.block_on(ready_value()), 7);
  EXPECT_EQ(hook.calls.load(), 0);
  EXPECT_EQ(real.block_on(sleeper(std::chrono::milliseconds(5))), 1);
  EXPECT_GE(hook.calls.load(), 1);

  // A paused clock jumps to the timer: no real wait, no call.
  hook.calls = 0;
  CurrentThreadRuntime paused(RuntimeClock::Kind::paused);
  EXPECT_EQ(paused.block_on(sleeper(std::chrono::seconds(30))), 1);
  EXPECT_EQ(hook.calls.load(), 0);
}

TEST(BlockingHook, BelongsToTheThreadAndScopesNest) {
  CountingHook outer, inner;
  BlockingHookScope outer_scope(&outer);
  {
    BlockingHookScope inner_scope(&inner);
    before_blocking();
    std::thread other([] { before_blocking(); });  // no hook there
    other.join();
  }
  before_blocking();
  EXPECT_EQ(inner.calls.load(), 1);
  EXPECT_EQ(outer.calls.load(), 1);
}

// The count of threads inside a hooked scope, by which a Python thread
// decides whether it may run its own journal statement: a thread counts once
// however its scopes nest, and stops counting when its outermost hooked
// scope ends.
TEST(BlockingHook, HookedThreadsCountsEachThreadOnce) {
  const int before = hooked_threads();
  CountingHook first, second;
  {
    BlockingHookScope outer(&first);
    {
      BlockingHookScope inner(&second);
      BlockingHookScope none(nullptr);
      EXPECT_EQ(hooked_threads(), before + 1);
    }
    std::atomic<bool> inside{false}, leave{false};
    std::thread other([&] {
      CountingHook own;
      BlockingHookScope scope(&own);
      inside.store(true);
      while (!leave.load()) std::this_thread::yield();
    });
    while (!inside.load()) std::this_thread::yield();
    EXPECT_EQ(hooked_threads(), before + 2);
    leave.store(true);
    other.join();
    EXPECT_EQ(hooked_threads(), before + 1);
  }
  {
    // A scope without a hook, then one with: the thread counts from the
    // hooked one.
    BlockingHookScope none(nullptr);
    EXPECT_EQ(hooked_threads(), before);
    BlockingHookScope hooked(&first);
    EXPECT_EQ(hooked_threads(), before + 1);
  }
  EXPECT_EQ(hooked_threads(), before);
}

TEST(BlockingHook, FifoLockCallsItOnlyWhenContended) {
  CountingHook hook;
  AsyncFifoMutex<int> mutex(0);
  {
    BlockingHookScope scope(&hook);
    auto guard = mutex.lock_blocking();
    EXPECT_EQ(hook.calls.load(), 0);
  }
  auto held = mutex.lock_blocking();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    BlockingHookScope scope(&hook);
    auto guard = mutex.lock_blocking();
    got = true;
  });
  while (hook.calls.load() == 0) std::this_thread::yield();  // the waiter is about to wait
  EXPECT_FALSE(got.load());
  held.unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(hook.calls.load(), 1);
}

TEST(BlockingHook, EveryJournalOperationAndFeedFlushCallsIt) {
  TempDir dir;
  CountingHook hook;
  BlockingHookScope scope(&hook);
  auto journal = SqliteJournal::open(dir / "journal.db");
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(hook.calls.load(), 1);
  ASSERT_TRUE((*journal)->begin_flow(NewFlow{"f", "main", "h", std::nullopt}).has_value());
  ASSERT_TRUE((*journal)->flows_by_entrypoint("main").has_value());
  ASSERT_TRUE((*journal)->cache_get("k").has_value());
  EXPECT_EQ(hook.calls.load(), 4);

  auto [sender, receiver] = make_event_channel();
  { EventReceiver gone = std::move(receiver); }
  EventSink sink("gone", std::move(sender), std::thread());
  sink.flush();
  EXPECT_EQ(hook.calls.load(), 5);
}

}  // namespace
}  // namespace varn::testing
