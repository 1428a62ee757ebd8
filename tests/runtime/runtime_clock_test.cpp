// The handle's run time on a paused clock: sleeps and deadlines end at once in
// real time and move the clock by exactly their length; advance() moves it by
// hand. Everything here runs on one thread.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "runtime/clock.h"
#include "runtime/deadline.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/runtime_test_support.h"
#include "support/internal_error.h"

namespace varn {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

using testing::Tracked;

milliseconds ms_since(Instant start, Instant now) {
  return std::chrono::duration_cast<milliseconds>(now - start);
}

// Real time spent by `f`, to show that a paused run time never sleeps.
template <typename F>
milliseconds real_time_of(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return ms_since(start, std::chrono::steady_clock::now());
}

class PausedRuntime : public ::testing::Test {
 protected:
  CurrentThreadRuntime runtime{RuntimeClock::Kind::paused};
  Instant start = runtime.now();
  milliseconds elapsed() const { return ms_since(start, runtime.now()); }
};

TEST_F(PausedRuntime, ClockStandsStillAndStartsAtTheRealInstantOfConstruction) {
  auto before = std::chrono::steady_clock::now();
  CurrentThreadRuntime fresh(RuntimeClock::Kind::paused);
  auto after = std::chrono::steady_clock::now();
  EXPECT_LE(before, fresh.now());
  EXPECT_LE(fresh.now(), after);
  Instant first = fresh.now();
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(fresh.now(), first);
}

TEST_F(PausedRuntime, SleepEndsAtOnceAndMovesTheClockByExactlyItsLength) {
  auto real = real_time_of([&] {
    runtime.block_on([]() -> Task<void> { co_await sleep_for(200ms); }());
  });
  EXPECT_EQ(elapsed(), 200ms);
  EXPECT_LT(real, 100ms);
}

TEST_F(PausedRuntime, SequentialAndNestedSleepsAddUpExactly) {
  // Each entry is the clock offset seen by runtime_now() at one point.
  std::vector<milliseconds> seen;
  auto inner = [&](milliseconds a, milliseconds b) -> Task<int> {
    co_await sleep_for(a);
    seen.push_back(ms_since(start, runtime_now()));
    co_await sleep_for(b);
    co_return 1;
  };
  auto outer = [&]() -> Task<int> {
    seen.push_back(ms_since(start, runtime_now()));
    co_await sleep_for(100ms);
    int n = co_await inner(50ms, 25ms);
    n += co_await inner(1ms, 0ms);
    co_await sleep_for(1000ms);
    seen.push_back(ms_since(start, runtime_now()));
    co_return n;
  };
  auto real = real_time_of([&] { EXPECT_EQ(runtime.block_on(outer()), 2); });
  EXPECT_EQ(seen, (std::vector<milliseconds>{0ms, 150ms, 176ms, 1176ms}));
  EXPECT_EQ(elapsed(), 1176ms);
  EXPECT_LT(real, 200ms);
}

TEST_F(PausedRuntime, AdvanceMovesTheClockBetweenAndDuringRuns) {
  runtime.advance(1500ms);
  EXPECT_EQ(elapsed(), 1500ms);
  runtime.block_on([&]() -> Task<void> {
    runtime.advance(10ms);
    co_await sleep_for(5ms);
  }());
  EXPECT_EQ(elapsed(), 1515ms);
  EXPECT_THROW(runtime.advance(-1ms), InternalError);

  CurrentThreadRuntime real(RuntimeClock::Kind::real);
  EXPECT_FALSE(real.is_paused());
  EXPECT_THROW(real.advance(1ms), InternalError);
}

TEST_F(PausedRuntime, AdvanceFiresTimersThatBecomeDue) {
  // The sleep of 10 s would end the wait at +10 s; moving the clock by hand
  // past the deadline at +500 ms makes the deadline fire first.
  auto operation = [&]() -> Task<int> {
    co_await sleep_for(100ms);
    runtime.advance(1000ms);  // now +1100 ms: the deadline (+500 ms) is due
    co_await sleep_for(10s);
    co_return 1;
  };
  auto result = runtime.block_on([&]() -> Task<std::expected<int, DeadlineExceeded>> {
    co_return co_await with_deadline(500ms, operation());
  }());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().timeout, 500ms);
  EXPECT_EQ(elapsed(), 1100ms);
}

TEST_F(PausedRuntime, DeadlineCutsOffAWaitingOperationAndReleasesItsFrame) {
  Tracked::alive = 0;
  bool finished_sleep = false;
  auto operation = [&](Tracked) -> Task<int> {
    co_await sleep_for(10s);
    finished_sleep = true;
    co_return 1;
  };
  auto real = real_time_of([&] {
    auto result = runtime.block_on([&]() -> Task<std::expected<int, DeadlineExceeded>> {
      auto r = co_await with_deadline(500ms, operation(Tracked{}));
      EXPECT_EQ(Tracked::alive, 0);  // abandoned before the awaiter resumed us
      co_return r;
    }());
    EXPECT_FALSE(result.has_value());
  });
  EXPECT_FALSE(finished_sleep);
  EXPECT_EQ(elapsed(), 500ms);
  EXPECT_LT(real, 100ms);
  // The abandoned 10 s timer is gone: the next sleep moves the clock by its
  // own length only.
  runtime.block_on([]() -> Task<void> { co_await sleep_for(1ms); }());
  EXPECT_EQ(elapsed(), 501ms);
}

TEST_F(PausedRuntime, OperationCompletingInItsStepIsNeverCutOff) {
  struct Case {
    const char* name;
    milliseconds timeout;
    milliseconds sleep_first;     // 0: no suspension before the step that completes
    milliseconds advance_in_step; // how far the step itself moves the clock
    milliseconds expected_elapsed;
  };
  const Case cases[] = {
      {"zero timeout, no suspension", 0ms, 0ms, 0ms, 0ms},
      {"first step passes the deadline", 500ms, 0ms, 2000ms, 2000ms},
      {"resumed step passes the deadline", 500ms, 100ms, 2000ms, 2100ms},
      {"suspends once well within the deadline", 500ms, 499ms, 0ms, 499ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurrentThreadRuntime rt(RuntimeClock::Kind::paused);
    Instant t0 = rt.now();
    auto operation = [&]() -> Task<int> {
      if (c.sleep_first > 0ms) co_await sleep_for(c.sleep_first);
      if (c.advance_in_step > 0ms) rt.advance(c.advance_in_step);
      co_return 42;
    };
    auto result = rt.block_on([&]() -> Task<std::expected<int, DeadlineExceeded>> {
      co_return co_await with_deadline(c.timeout, operation());
    }());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 42);
    EXPECT_EQ(ms_since(t0, rt.now()), c.expected_elapsed);
  }
}

TEST_F(PausedRuntime, AWaitEndingWithTheDeadlineLetsTheOperationFinishFirst) {
  struct Case {
    milliseconds sleep;
    bool completes;
    milliseconds expected_elapsed;
  };
  const Case cases[] = {{499ms, true, 499ms}, {500ms, true, 500ms}, {501ms, false, 500ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sleep.count());
    CurrentThreadRuntime rt(RuntimeClock::Kind::paused);
    Instant t0 = rt.now();
    auto operation = [&]() -> Task<int> {
      co_await sleep_for(c.sleep);
      co_return 1;
    };
    auto result = rt.block_on([&]() -> Task<std::expected<int, DeadlineExceeded>> {
      co_return co_await with_deadline(500ms, operation());
    }());
    EXPECT_EQ(result.has_value(), c.completes);
    EXPECT_EQ(ms_since(t0, rt.now()), c.expected_elapsed);
  }
}

TEST_F(PausedRuntime, ClockDoesNotJumpWhileTheTaskIsReadyToRun) {
  // A task that only yields is ready to run the whole time: the deadline's
  // timer is pending, but the clock must not jump to it.
  auto operation = []() -> Task<int> {
    for (int i = 0; i < 5; ++i) co_await yield_now();
    co_return 7;
  };
  auto result = runtime.block_on([&]() -> Task<std::expected<int, DeadlineExceeded>> {
    co_return co_await with_deadline(100ms, operation());
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(elapsed(), 0ms);
}

TEST_F(PausedRuntime, NestedDeadlinesTheInnerFiresFirstAndTheOuterStillHolds) {
  auto slow = []() -> Task<void> { co_await sleep_for(10s); };
  auto middle = [&]() -> Task<int> {
    auto inner = co_await with_deadline(100ms, slow());
    EXPECT_FALSE(inner.has_value());
    EXPECT_EQ(elapsed(), 100ms);
    co_await sleep_for(10s);  // cut off by the outer deadline at +300 ms
    co_return 1;
  };
  auto result = runtime.block_on([&]() -> Task<std::expected<int, DeadlineExceeded>> {
    co_return co_await with_deadline(300ms, middle());
  }());
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(elapsed(), 300ms);
}

// An outer deadline that passes while a deadline inside its operation is
// still open: abandoning the operation closes the inner one, and once the
// outer one is over the task's innermost deadline is the one around both
// (none, or an enclosing one), never the awaiter that just ended.
TEST_F(PausedRuntime, AnExpiredOuterDeadlineLeavesTheOneAroundItInnermost) {
  for (const bool enclosed : {false, true}) {
    SCOPED_TRACE(enclosed ? "inside a third deadline" : "no deadline around");
    auto slow = []() -> Task<void> { co_await sleep_for(10s); };
    auto inner = [&]() -> Task<void> {
      auto r = co_await with_deadline(1h, slow());
      (void)r;
    };
    auto nested = [&]() -> Task<bool> {
      detail::DeadlineControl* around = detail::TaskContext::current()->deadline();
      auto outer = co_await with_deadline(100ms, inner());
      EXPECT_FALSE(outer.has_value());
      co_return detail::TaskContext::current()->deadline() == around;
    };
    auto restored = runtime.block_on([&]() -> Task<bool> {
      if (!enclosed) co_return co_await nested();
      auto r = co_await with_deadline(1h, nested());
      co_return r.value_or(false);
    }());
    EXPECT_TRUE(restored);
  }
}

TEST_F(PausedRuntime, DeadlineRethrowsTheOperationsException) {
  auto failing = []() -> Task<int> {
    co_await sleep_for(10ms);
    throw std::runtime_error("effect failed");
  };
  EXPECT_THROW(runtime.block_on([&]() -> Task<int> {
    auto r = co_await with_deadline(500ms, failing());
    co_return r.value_or(0);
  }()),
               std::runtime_error);
}

TEST_F(PausedRuntime, RuntimeNowFollowsTheRunTimeTheThreadDrives) {
  runtime.advance(1h);
  // Outside any run time: the real clock, which is an hour behind.
  EXPECT_LT(runtime_now(), runtime.now());
  {
    auto scope = runtime.enter();
    EXPECT_EQ(runtime_now(), runtime.now());
  }
  EXPECT_LT(runtime_now(), runtime.now());
  CurrentThreadRuntime other(RuntimeClock::Kind::paused);
  runtime.block_on([&]() -> Task<void> {
    EXPECT_EQ(runtime_now(), runtime.now());
    // A nested block_on of another run time reads that one's clock, and the
    // outer clock again afterwards.
    other.block_on([&]() -> Task<void> {
      EXPECT_EQ(runtime_now(), other.now());
      co_return;
    }());
    EXPECT_EQ(runtime_now(), runtime.now());
    co_return;
  }());
}

TEST_F(PausedRuntime, BlockOnIsNotReentrant) {
  EXPECT_THROW(runtime.block_on([&]() -> Task<int> {
    co_return runtime.block_on([]() -> Task<int> { co_return 1; }());
  }()),
               InternalError);
}

TEST(RuntimeClock, DurationFromMsSaturates) {
  EXPECT_EQ(duration_from_ms(1500), 1500ms);
  EXPECT_EQ(duration_from_ms(UINT64_MAX), Duration::max());
  EXPECT_EQ(saturating_add(Instant::max() - 1s, 1h), Instant::max());
  CurrentThreadRuntime runtime(RuntimeClock::Kind::paused);
  runtime.advance(duration_from_ms(UINT64_MAX));
  EXPECT_EQ(runtime.now(), Instant::max());
}

TEST(RuntimeClock, RealRuntimeSleepsInRealTime) {
  CurrentThreadRuntime runtime;
  auto real = real_time_of([&] {
    runtime.block_on([]() -> Task<void> { co_await sleep_for(20ms); }());
  });
  EXPECT_GE(real, 20ms);
}

}  // namespace
}  // namespace varn
