// Task<T> on its own: values and exceptions reach the awaiter, frames are
// destroyed, and long chains of synchronous completions run in constant stack.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/scheduler.h"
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

// A scheduler that notes when its task finished and when it went.
class NotingScheduler final : public detail::Scheduler {
 public:
  explicit NotingScheduler(std::vector<std::string>& seen) : seen_(seen) {}
  ~NotingScheduler() override { seen_.push_back("scheduler gone"); }
  const RuntimeClock& clock() const noexcept override { return clock_; }
  void schedule(std::shared_ptr<detail::TaskContext>) override {}
  void add_timer(detail::TimerEntry&) override {}
  void remove_timer(detail::TimerEntry&) noexcept override {}
  void task_finished(detail::TaskContext&) noexcept override { seen_.push_back("task finished"); }

 private:
  std::vector<std::string>& seen_;
  RuntimeClock clock_{RuntimeClock::Kind::real};
};

Task<void> holding(std::shared_ptr<NotingScheduler> scheduler) {
  (void)scheduler;
  co_return;
}

// The last other reference to a task's scheduler may go with the task's
// frames (an event loop's inbox, once the loop closed): the context keeps
// the scheduler's owner until the task has finished, then lets it go.
TEST(RuntimeTask, ATaskKeepsItsSchedulersOwnerUntilItHasFinished) {
  std::vector<std::string> seen;
  auto scheduler = std::make_shared<NotingScheduler>(seen);
  auto task = std::make_shared<detail::SpawnedTask<void>>(static_cast<detail::Scheduler&>(*scheduler), scheduler);
  task->start_here(detail::run_root(holding(scheduler), &task->slot).handle());
  scheduler.reset();  // the frame and the context hold it now
  task->run();
  EXPECT_TRUE(task->finished());
  EXPECT_EQ(seen, (std::vector<std::string>{"task finished", "scheduler gone"}));
}

}  // namespace
}  // namespace varn
