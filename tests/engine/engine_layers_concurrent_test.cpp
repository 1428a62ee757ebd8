// The layers under concurrent calls of one target: the bucket's waits, the
// breaker's admissions and openings, probes after the cooldown, and whole
// calls on the shared run time with reports taken meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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
using testing::request_for;

constexpr int kThreads = 8;

// Runs fn(thread index) on kThreads threads, started together.
template <typename Fn>
void on_threads(Fn fn) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      fn(t);
    });
  }
  for (auto& thread : threads) thread.join();
}

std::shared_ptr<Engine> engine_with(const char* policy) {
  auto engine = Engine::create(nullptr);
  EXPECT_TRUE(engine->configure(Json::parse(policy)).has_value());
  return engine;
}

TEST(LayersConcurrent, BucketWaitsWithTimeHeldAreExact) {
  auto engine = Engine::create(nullptr);
  TargetEntry& entry = engine->targets().entry("api");
  const Rate rate{3, 1000};
  constexpr int kPerThread = 100;
  std::vector<std::vector<std::uint64_t>> waits(kThreads);
  on_threads([&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      CallOutcome outcome;
      waits[t].push_back(engine->throttle_wait(entry, rate, outcome, 5));
      EXPECT_EQ(outcome.throttled, waits[t].back() != 0);
    }
  });
  std::vector<std::uint64_t> all;
  for (const auto& w : waits) all.insert(all.end(), w.begin(), w.end());
  std::sort(all.begin(), all.end());
  std::vector<std::uint64_t> expected(rate.count, 0);
  for (std::uint64_t k = 1; expected.size() < all.size(); ++k) {
    expected.push_back((k * rate.period_ms + rate.count - 1) / rate.count);
  }
  EXPECT_EQ(all, expected);
  EXPECT_EQ(entry.lock()->stats.throttled, all.size() - rate.count);
}

TEST(LayersConcurrent, CountModeAdmissionsAddUpWhileEveryCallFails) {
  auto engine = engine_with(R"({"target": {"api": {"breaker": {"failures": 3, "cooldown": "1h"}}}})");
  const auto snapshot = engine->policy();
  const EffectivePolicy& policy = snapshot->effective("api");
  TargetEntry& entry = engine->targets().entry("api");
  constexpr int kPerThread = 2000;
  std::atomic<std::uint64_t> admitted{0};
  std::atomic<std::uint64_t> rejected{0};
  on_threads([&](int) {
    for (int i = 0; i < kPerThread; ++i) {
      CallOutcome outcome;
      const BreakerAdmission admission =
          engine->admit_breaker(entry, &*policy.breaker, outcome, std::nullopt, runtime_now());
      ASSERT_NE(admission, BreakerAdmission::probe);
      if (admission == BreakerAdmission::rejected) {
        rejected.fetch_add(1);
        continue;
      }
      admitted.fetch_add(1);
      if (i % 7 == 0) std::this_thread::yield();  // let admissions pile up before the failure
      engine->record_outcome(entry, policy, admission, {}, std::unexpected(CallError{}), outcome);
    }
  });
  EXPECT_EQ(admitted.load() + rejected.load(), static_cast<std::uint64_t>(kThreads * kPerThread));
  auto state = entry.lock();
  EXPECT_GE(state->breaker->opens, 1u);
  EXPECT_EQ(admitted.load(), state->breaker->opens * 3 + state->breaker->consecutive_failures);
  EXPECT_EQ(state->stats.failures, static_cast<std::uint64_t>(kThreads * kPerThread));
}

TEST(LayersConcurrent, AfterTheCooldownEveryAdmissionIsAProbeUntilAFailure) {
  CurrentThreadRuntime runtime(RuntimeClock::Kind::paused);
  std::shared_ptr<Engine> engine;
  {
    auto scope = runtime.enter();
    engine = engine_with(R"({"target": {"api": {"breaker": {"failures": 1, "cooldown": "1s"}}}})");
  }
  const auto snapshot = engine->policy();
  const EffectivePolicy& policy = snapshot->effective("api");
  TargetEntry& entry = engine->targets().entry("api");
  auto scope = runtime.enter();
  const auto fail = [&](BreakerAdmission admission) {
    CallOutcome outcome;
    engine->record_outcome(entry, policy, admission, {}, std::unexpected(CallError{}), outcome);
  };
  CallOutcome first;
  ASSERT_EQ(engine->admit_breaker(entry, &*policy.breaker, first, std::nullopt, runtime_now()),
            BreakerAdmission::admitted);
  fail(BreakerAdmission::admitted);
  runtime.advance(1s);

  constexpr int kPerThread = 100;
  std::atomic<int> probes{0};
  on_threads([&](int) {
    auto thread_scope = runtime.enter();
    for (int i = 0; i < kPerThread; ++i) {
      CallOutcome outcome;
      if (engine->admit_breaker(entry, &*policy.breaker, outcome, std::nullopt, runtime_now()) ==
          BreakerAdmission::probe) {
        probes.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(probes.load(), kThreads * kPerThread);
  fail(BreakerAdmission::probe);
  CallOutcome next;
  EXPECT_EQ(engine->admit_breaker(entry, &*policy.breaker, next, std::nullopt, runtime_now()),
            BreakerAdmission::rejected);
  EXPECT_EQ(entry.lock()->breaker->opens, 2u);
}

Task<CallOutcome> call_with(std::shared_ptr<Engine> engine, Request request, AttemptResult result) {
  ScriptedEffect effect({std::move(result)});
  co_return co_await engine->execute(std::move(request), effect);
}

TEST(LayersConcurrent, MixedCallsOnTheSharedRunTimeGiveExactCounters) {
  auto engine = engine_with(R"j({"target": {"a": {
      "retry": {"attempts": 2, "schedule": "fixed(0ms)"},
      "breaker": {"failures": 18446744073709551615},
      "rate": "1000000000/s",
      "cache": {"ttl": "1h"}}}})j");
  SharedRuntime runtime(4);
  Request warm = request_for("a");
  warm.args_hash = "warm";
  ASSERT_TRUE(runtime.spawn(call_with(engine, warm, ok_result(1))).join()->is_ok());

  constexpr int kCalls = 400;  // a quarter of each kind
  std::atomic<bool> done{false};
  std::atomic<int> reports{0};
  std::thread reporter([&] {
    while (!done.load()) {
      const Json report = engine->report();
      for (const auto& [target, row] : report["targets"].items()) {
        const auto calls = row["calls"].get<std::uint64_t>();
        EXPECT_LE(row["successes"].get<std::uint64_t>() + row["failures"].get<std::uint64_t>(), calls) << target;
        EXPECT_LE(row["cache_hits"].get<std::uint64_t>(), row["successes"].get<std::uint64_t>()) << target;
      }
      reports.fetch_add(1);
    }
  });
  const AttemptResult ok = ok_result(2);
  const AttemptResult failure = error_result(ErrorClass::conn);
  const Request plain_a = request_for("a");
  const Request plain_b = request_for("b");
  std::vector<JoinHandle<CallOutcome>> handles;
  for (int i = 0; i < kCalls; ++i) {
    switch (i % 4) {
      case 0: handles.push_back(runtime.spawn(call_with(engine, plain_a, ok))); break;
      case 1: handles.push_back(runtime.spawn(call_with(engine, plain_a, failure))); break;
      case 2: handles.push_back(runtime.spawn(call_with(engine, warm, failure))); break;  // served from the cache
      default: handles.push_back(runtime.spawn(call_with(engine, plain_b, ok))); break;
    }
  }
  int hits = 0;
  for (auto& handle : handles) hits += handle.join()->from_cache ? 1 : 0;
  while (reports.load() == 0) std::this_thread::yield();
  done.store(true);
  reporter.join();

  constexpr std::uint64_t kQuarter = kCalls / 4;
  EXPECT_EQ(hits, static_cast<int>(kQuarter));
  const Json report = engine->report();
  const Json expected_a = {{"attempts", 1 + kQuarter + 2 * kQuarter}, {"breaker_opens", 0},
                           {"breaker_state", "closed"},               {"cache_hits", kQuarter},
                           {"calls", 1 + 3 * kQuarter},               {"failures", kQuarter},
                           {"retries", kQuarter},                     {"successes", 1 + 2 * kQuarter},
                           {"throttled", 0}};
  EXPECT_EQ(report["targets"]["a"], expected_a);
  EXPECT_EQ(report["targets"]["b"]["calls"], kQuarter);
  EXPECT_EQ(report["targets"]["b"]["successes"], kQuarter);
  EXPECT_EQ(engine->call_count(), 1 + kCalls);
}

}  // namespace
}  // namespace varn
