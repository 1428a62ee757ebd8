// Log spans follow their task: two tasks that take turns on the shared run
// time's workers, each suspending with its spans open, see only their own
// chain in every record, whichever worker resumed them.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/log.h"

namespace varn {
namespace {

constexpr const char* kTarget = "varnrun_core::engine";
constexpr int kRounds = 200;

struct Turns {
  std::vector<OneShotSender<int>> send;
  std::vector<OneShotReceiver<int>> receive;
};

// kRounds channels each way: a's sends are b's receives and the reverse.
std::pair<Turns, Turns> make_turns() {
  Turns a, b;
  for (int i = 0; i < kRounds; ++i) {
    auto [a_tx, b_rx] = make_oneshot<int>();
    auto [b_tx, a_rx] = make_oneshot<int>();
    a.send.push_back(std::move(a_tx));
    a.receive.push_back(std::move(a_rx));
    b.send.push_back(std::move(b_tx));
    b.receive.push_back(std::move(b_rx));
  }
  return {std::move(a), std::move(b)};
}

// Opens its outer span, then per round a round span that stays open while
// the task waits for the other's turn; emits one "tick" per round.
Task<void> player(std::string name, Turns turns, bool starts) {
  VARN_SPAN(outer, log::Level::info, kTarget, name + ".outer", {"task", name});
  for (int i = 0; i < kRounds; ++i) {
    log::Span round(log::Level::debug, kTarget, name + ".round", {{"round", i}});
    if (!(starts && i == 0)) {
      auto got = co_await turns.receive[static_cast<std::size_t>(starts ? i - 1 : i)];
      if (!got) throw InternalError("turn channel closed");
    }
    VARN_INFO(kTarget, "tick", {"task", name}, {"round", i});
    round.record("ticked", true);
    turns.send[static_cast<std::size_t>(i)].send(i);
  }
  outer.record("rounds", kRounds);
}

TEST(SpansFollowTasks, TwoInterleavedTasksSeeOnlyTheirOwnChains) {
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink installed(sink);
  {
    SharedRuntime runtime(4);
    log::Span root(log::Level::info, kTarget, "root");
    auto [a_turns, b_turns] = make_turns();
    auto a = runtime.spawn(player("a", std::move(a_turns), true));
    auto b = runtime.spawn(player("b", std::move(b_turns), false));
    EXPECT_TRUE(a.join());
    EXPECT_TRUE(b.join());
    // The tasks' spans never landed on this thread's own stack.
    VARN_INFO(kTarget, "after");
    ASSERT_EQ(sink->find(log::Level::info, "after").size(), 1u);
    EXPECT_EQ(sink->find(log::Level::info, "after")[0].spans, std::vector<std::string>{"root"});
  }

  const auto ticks = sink->find(log::Level::info, "tick");
  ASSERT_EQ(ticks.size(), 2u * kRounds);
  std::vector<int> next_round{0, 0};
  for (const auto& r : ticks) {
    const std::string task = r.field("task")->get<std::string>();
    ASSERT_TRUE(task == "a" || task == "b") << task;
    EXPECT_EQ(r.spans, (std::vector<std::string>{"root", task + ".outer", task + ".round"}));
    // Each task's own ticks come in its order.
    EXPECT_EQ(r.field("round")->get<int>(), next_round[task == "b"]++);
  }

  int rounds = 0;
  for (const auto& s : sink->spans()) {
    if (s.name == "root") {
      EXPECT_TRUE(s.spans.empty());
      continue;
    }
    const std::string task = s.name.substr(0, 1);
    if (s.name == task + ".outer") {
      EXPECT_EQ(s.spans, std::vector<std::string>{"root"});
      ASSERT_EQ(s.fields.size(), 2u);
      EXPECT_EQ(s.fields[1].name, "rounds");
      EXPECT_EQ(s.fields[1].value, kRounds);
    } else {
      ++rounds;
      EXPECT_EQ(s.name, task + ".round");
      EXPECT_EQ(s.spans, (std::vector<std::string>{"root", task + ".outer"}));
      ASSERT_EQ(s.fields.size(), 2u) << s.name;
      EXPECT_EQ(s.fields[1].name, "ticked");
    }
  }
  EXPECT_EQ(rounds, 2 * kRounds);
}

// A task spawned by a task starts below the spawner's open spans; the
// spawner's chain is not changed by what the child opens.
TEST(SpansFollowTasks, ASpawnedTaskStartsBelowItsSpawnersSpans) {
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink installed(sink);
  SharedRuntime runtime(2);
  auto child = []() -> Task<void> {
    log::Span span(log::Level::info, kTarget, "child");
    VARN_INFO(kTarget, "in child");
    co_return;
  };
  auto parent = [&]() -> Task<void> {
    log::Span span(log::Level::info, kTarget, "parent");
    auto handle = runtime.spawn(child());
    VARN_INFO(kTarget, "in parent");
    handle.wait();
    VARN_INFO(kTarget, "in parent");
    co_return;
  };
  ASSERT_TRUE(runtime.spawn(parent()).join());
  ASSERT_EQ(sink->find(log::Level::info, "in child").size(), 1u);
  EXPECT_EQ(sink->find(log::Level::info, "in child")[0].spans,
            (std::vector<std::string>{"parent", "child"}));
  for (const auto& r : sink->find(log::Level::info, "in parent")) {
    EXPECT_EQ(r.spans, std::vector<std::string>{"parent"});
  }
}

}  // namespace
}  // namespace varn
