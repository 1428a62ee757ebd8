// Many calls on one engine at once: synchronous calls from eight threads,
// each driving its own run time, over shared and own targets while another
// thread keeps reconfiguring; and awaited calls on a shared run time, one of
// them cancelled in its backoff.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "runtime/runtime.h"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedEffect;
using testing::error_result;
using testing::ok_result;
using testing::read_feed;
using testing::request_for;

// Two policies a call must see whole: a failing call makes 2 attempts with
// waits [0], or 3 attempts with waits [1, 1]; never a mix.
Json policy_a() {
  // Two attempts with a fixed 0ms wait, so a failing call ends with waits [0].
  return {{"defaults", {{"outbound", {{"retry", {{"attempts", 2}, {"schedule", "fixed(0ms)"}}}}}}}};
}
Json policy_b() {
  // Three attempts with fixed 1ms waits, so a failing call ends with waits [1, 1].
  return {{"defaults", {{"outbound", {{"retry", {{"attempts", 3}, {"schedule", "fixed(1ms)"}}}}}}}};
}

// Drops the first two characters of a trace id and parses the rest, so "t-000002" gives 2.
std::uint64_t trace_number(const std::string& id) { return std::stoull(id.substr(2)); }

// Eight threads make 300 calls each, 2400 in all. Every third call uses "shared" and the rest use
// "own-0".."own-3", so threads t and t+4 share an own target. Even-numbered calls fail. torn
// counts failures whose attempts and waits match neither policy whole, and successes not returning
// their own payload in one attempt.
TEST(EngineConcurrentCalls, CountersAddUpTraceIdsAreDenseAndEachCallSeesOneWholePolicy) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 300;
  std::shared_ptr<Engine> engine;
  {
    // The engine is created while a paused runtime is entered, and that runtime is dropped right
    // after. Calls later run on each thread's own runtime.
    CurrentThreadRuntime origin(RuntimeClock::Kind::paused);
    auto scope = origin.enter();
    engine = Engine::create(nullptr);
  }
  ASSERT_TRUE(engine->configure(policy_a()).has_value());

  std::atomic<bool> calls_done{false};
  std::thread reconfigurer([&] {
    // Alternates policy b and policy a as fast as it can until every call thread has joined. A
    // failed ASSERT here only ends this lambda.
    for (int i = 0; !calls_done.load(); ++i) {
      ASSERT_TRUE(engine->configure(i % 2 == 0 ? policy_b() : policy_a()).has_value());
      std::this_thread::yield();
    }
  });

  std::mutex mutex;
  std::vector<std::string> trace_ids;
  std::map<std::string, std::uint64_t> calls_by_target;
  std::map<std::string, std::uint64_t> attempts_by_target;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CurrentThreadRuntime runtime(RuntimeClock::Kind::paused);
      std::vector<std::string> ids;
      std::map<std::string, std::uint64_t> calls, attempts;
      for (int i = 0; i < kCallsPerThread; ++i) {
        const std::string target = i % 3 == 0 ? "shared" : "own-" + std::to_string(t % 4);
        const bool fail = i % 2 == 0;
        ScriptedEffect effect({fail ? error_result(ErrorClass::conn) : ok_result(i)});
        const CallOutcome outcome = runtime.block_on(engine->execute(request_for(target), effect));
        ids.push_back(outcome.trace_id);
        ++calls[target];
        attempts[target] += outcome.attempts;
        if (fail) {
          const bool whole_a = outcome.attempts == 2 && outcome.waits_ms == std::vector<std::uint64_t>{0};
          const bool whole_b = outcome.attempts == 3 && outcome.waits_ms == std::vector<std::uint64_t>{1, 1};
          if (!whole_a && !whole_b) ++torn;
        } else if (outcome.payload != Json(i) || outcome.attempts != 1) {
          ++torn;
        }
      }
      // Each thread merges its local tallies once, under the mutex, instead of locking per call.
      std::lock_guard<std::mutex> hold(mutex);
      trace_ids.insert(trace_ids.end(), ids.begin(), ids.end());
      for (auto& [k, v] : calls) calls_by_target[k] += v;
      for (auto& [k, v] : attempts) attempts_by_target[k] += v;
    });
  }
  for (auto& thread : threads) thread.join();
  // Set only after all call threads have joined, so policy changes overlap every call.
  calls_done = true;
  reconfigurer.join();

  EXPECT_EQ(torn.load(), 0);
  std::vector<std::uint64_t> numbers;
  for (const auto& id : trace_ids) numbers.push_back(trace_number(id));
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kCallsPerThread));
  // The sorted numbers must be exactly 1..2400 with no gap or repeat, which shows trace ids are
  // dense across threads.
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i + 1);
  EXPECT_EQ(engine->call_count(), numbers.size());

  std::uint64_t total_calls = 0;
  engine->targets().for_each_target([&](const std::string& key, TargetState& state) {
    EXPECT_EQ(state.stats.calls, calls_by_target[key]) << key;
    EXPECT_EQ(state.stats.attempts, attempts_by_target[key]) << key;
    // Every call is booked once as a success or a failure, and every attempt after a call's first
    // is a retry. For example, a policy-b failure adds 1 call, 3 attempts and 2 retries.
    EXPECT_EQ(state.stats.successes + state.stats.failures, state.stats.calls) << key;
    EXPECT_EQ(state.stats.retries, state.stats.attempts - state.stats.calls) << key;
    total_calls += state.stats.calls;
  });
  EXPECT_EQ(total_calls, numbers.size());
}

// Takes the engine by value, so the spawned frame keeps it alive until the call ends or is
// cancelled. The use_count check below relies on this.
Task<CallOutcome> execute_holding(std::shared_ptr<Engine> engine, Request request, Effect& effect) {
  co_return co_await engine->execute(std::move(request), effect);
}

// Sixteen "fast" calls each fail once, wait 1ms and succeed on their second attempt. One "slow"
// call fails and enters a 1h backoff, where it is cancelled.
TEST(EngineConcurrentCalls, AsyncCallsRunOnASharedRunTimeAndACancelledOneLeavesNoFrameAndNoCallEnd) {
  testing::TempDir root;
  constexpr int kCalls = 16;
  {
    std::shared_ptr<Engine> engine;
    {
      CurrentThreadRuntime origin(RuntimeClock::Kind::real);
      auto scope = origin.enter();
      engine = Engine::create(open_event_sink(root.path(), std::string("1")));
    }
    ASSERT_TRUE(engine->configure({{"target", {{"slow", {{"retry", {{"schedule", "fixed(1h)"}}}}},
                                                {"fast", {{"retry", {{"schedule", "fixed(1ms)"}}},
                                                          {"timeout", "10s"}}}}}})
                    .has_value());
    // A four-worker runtime is shared by all 17 spawned calls.
    SharedRuntime runtime(4);
    std::vector<std::unique_ptr<ScriptedEffect>> effects;
    std::vector<JoinHandle<CallOutcome>> handles;
    for (int i = 0; i < kCalls; ++i) {
      effects.push_back(std::make_unique<ScriptedEffect>(
          std::vector<AttemptResult>{error_result(ErrorClass::conn), ok_result(i)}, ScriptedEffect::Mode::suspending,
          1ms));
      handles.push_back(runtime.spawn(execute_holding(engine, request_for("fast"), *effects.back())));
    }
    ScriptedEffect stuck({error_result(ErrorClass::conn)}, ScriptedEffect::Mode::suspending);
    auto slow = runtime.spawn(execute_holding(engine, request_for("slow"), stuck));

    for (int i = 0; i < kCalls; ++i) {
      auto outcome = handles[static_cast<std::size_t>(i)].join();
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(outcome->payload, Json(i));
      EXPECT_EQ(outcome->attempts, 2u);
    }
    // The slow call is in its hour-long backoff once its retry is counted.
    for (int spins = 0; spins < 5000; ++spins) {
      TargetEntry* entry = engine->targets().find("slow");
      if (entry != nullptr && entry->lock()->stats.retries == 1) break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(engine->targets().find("slow")->lock()->stats.retries, 1u);
    // cancel requests the stop and wait blocks until the task has ended, after which its frame and
    // engine reference must be gone.
    slow.cancel();
    slow.wait();
    EXPECT_TRUE(slow.is_cancelled());
    EXPECT_EQ(stuck.live_frames(), 0);
    EXPECT_EQ(engine.use_count(), 1);  // every call's frame, with its engine reference, is gone
    const TargetStats stats = engine->targets().find("slow")->lock()->stats;
    EXPECT_EQ(stats.calls, 1u);
    // The slow call was counted when it started but never booked as a success or a failure.
    EXPECT_EQ(stats.successes + stats.failures, 0u);  // never booked
  }
  // The feed is read after the block closes and the engine is destroyed. It has 17 call starts but
  // only 16 call ends, and the slow call's events stop at its backoff.
  const auto feed = read_feed(root.path());
  EXPECT_EQ(feed.of_kind("call_start").size(), static_cast<std::size_t>(kCalls + 1));
  EXPECT_EQ(feed.of_kind("call_end").size(), static_cast<std::size_t>(kCalls));
  std::vector<std::string> slow_events;
  for (const auto& line : feed.events) {
    if (line.value("target", "") == "slow") slow_events.push_back(line["event"]);
  }
  EXPECT_EQ(slow_events, (std::vector<std::string>{"call_start", "attempt_start", "attempt_error", "backoff"}));
}

}  // namespace
}  // namespace varn
