// Task<T> on its own: values and exceptions reach the awaiter, frames are
// destroyed, and long chains of synchronous completions run in constant stack.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "runtime/task.h"
#include "support/internal_error.h"

namespace varn {
namespace {

// Counts live instances, to prove that frames (and what they hold) go.
struct Tracked {
  static inline int alive = 0;
  Tracked() { ++alive; }
  Tracked(const Tracked&) { ++alive; }
  ~Tracked() { --alive; }
};

Task<int> value_of(int v) { co_return v; }

Task<std::unique_ptr<std::string>> move_only() { co_return std::make_unique<std::string>("moved"); }

Task<void> throws_logic_error() {
  throw std::logic_error("boom");
  co_return;
}

Task<int> add_chain(int depth) {
  if (depth == 0) co_return 0;
  co_return 1 + co_await add_chain(depth - 1);
}

Task<long> sum_loop(int n) {
  long total = 0;
  for (int i = 0; i < n; ++i) total += co_await value_of(1);
  co_return total;
}

TEST(RuntimeTask, DeliversValuesAndMoveOnlyResults) {
  EXPECT_EQ(run_synchronously(value_of(7)), 7);
  EXPECT_EQ(*run_synchronously(move_only()), "moved");
  auto outer = []() -> Task<int> {
    int a = co_await value_of(2);
    auto s = co_await move_only();
    co_return a + static_cast<int>(s->size());
  };
  EXPECT_EQ(run_synchronously(outer()), 7);
}

TEST(RuntimeTask, ExceptionsReachTheAwaiter) {
  auto catcher = []() -> Task<std::string> {
    try {
      co_await throws_logic_error();
    } catch (const std::logic_error& e) {
      co_return std::string("caught ") + e.what();
    }
    co_return "not caught";
  };
  EXPECT_EQ(run_synchronously(catcher()), "caught boom");
  EXPECT_THROW(run_synchronously(throws_logic_error()), std::logic_error);
}

TEST(RuntimeTask, IsLazyAndDestroysItsFrame) {
  bool started = false;
  Tracked::alive = 0;
  {
    auto body = [&](Tracked) -> Task<void> {
      started = true;
      co_return;
    };
    Task<void> task = body(Tracked{});
    EXPECT_FALSE(started);
    EXPECT_EQ(Tracked::alive, 1);  // the parameter copy lives in the frame
    Task<void> moved = std::move(task);
    EXPECT_FALSE(task.valid());
    EXPECT_TRUE(moved.valid());
  }
  EXPECT_FALSE(started);
  EXPECT_EQ(Tracked::alive, 0);
}

TEST(RuntimeTask, DeepSynchronousChainsDoNotGrowTheStack) {
  // Each would overflow an 8 MiB stack if every await nested a call.
  EXPECT_EQ(run_synchronously(sum_loop(2'000'000)), 2'000'000);
  EXPECT_EQ(run_synchronously(add_chain(500'000)), 500'000);
  // The same under a run time.
  CurrentThreadRuntime runtime;
  EXPECT_EQ(runtime.block_on(add_chain(500'000)), 500'000);
}

TEST(RuntimeTask, EmptyOrSuspendingTasksAreBrokenInvariantsWithoutARunTime) {
  EXPECT_THROW(run_synchronously(Task<int>()), InternalError);
  auto sleeper = []() -> Task<void> { co_await sleep_for(std::chrono::milliseconds(1)); };
  EXPECT_THROW(run_synchronously(sleeper()), InternalError);
  auto awaits_empty = []() -> Task<int> { co_return co_await Task<int>(); };
  EXPECT_THROW(run_synchronously(awaits_empty()), InternalError);
}

}  // namespace
}  // namespace varn
