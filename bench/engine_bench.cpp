// The cost of one call through the engine, beside its floor measured in the
// same run: block_on of a task that takes the request, calls the effect once
// and fills a CallOutcome (what any engine must do at least).
//
//   BM_Floor / BM_Execute             one thread, feed off, the effect ok at
//                                     once, a policy with retry, breaker and
//                                     rate (never throttling)
//   ... /threads:8                    eight threads, each with its own run time
//                                     and target, one engine
//   BM_ExecuteFeedOn                  the same with the live feed writing to a file
//   BM_RetryOnPausedClock             3 attempts, 2 backoffs on a paused clock (retry only)
//
// At the end the program prints each figure as a ratio to its floor.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "engine/engine.h"
#include "engine/events/event_feed.h"
#include "floor_reporter.h"
#include "runtime/runtime.h"

namespace varn {
namespace {

class OkAtOnce final : public Effect {
 public:
  Task<AttemptResult> run_attempt(std::uint32_t) override { co_return AttemptOk{Json(nullptr)}; }
  bool is_synchronous() const noexcept override { return true; }
};

class FailsAtOnce final : public Effect {
 public:
  Task<AttemptResult> run_attempt(std::uint32_t) override {
    co_return AttemptError{ErrorClass::conn, std::nullopt, std::nullopt, "refused", std::nullopt};
  }
  bool is_synchronous() const noexcept override { return true; }
};

Request bench_request(std::string target) {
  return Request{1, std::move(target), "GET https://api.example.com/v1/items", true, "h-0123456789"};
}

Json bench_policy() {
  return Json::parse(R"j({"defaults": {"outbound": {
      "retry": {"attempts": 3, "schedule": "exp(200ms, x2, max 30s, jitter)"},
      "breaker": {"failures": 5, "cooldown": "30s"},
      "rate": "1000000000/s"}},
    "target": {"retry": {"breaker": {"failures": 18446744073709551615}}}})j");
}

// Retries alone: with the breaker on, a target that always fails would be
// refused after its fifth call.
Json retry_only_policy() {
  return Json::parse(R"j({"defaults": {"outbound": {
      "retry": {"attempts": 3, "schedule": "exp(200ms, x2, max 30s, jitter)"}}}})j");
}

std::shared_ptr<Engine> make_engine(std::unique_ptr<EventSink> sink, Json policy = bench_policy()) {
  auto engine = Engine::create(std::move(sink));
  if (!engine->configure(std::move(policy))) std::abort();
  return engine;
}

Engine& shared_engine() {
  static std::shared_ptr<Engine> engine = make_engine(nullptr);
  return *engine;
}

// The floor: what a call costs at the least.
Task<CallOutcome> floor_call(Request request, Effect& effect) {
  CallOutcome outcome = CallOutcome::fresh("t-000001");
  AttemptResult result = co_await effect.run_attempt(1);
  outcome.attempts = 1;
  outcome.result = std::string(kResultOk);
  outcome.payload = std::move(std::get<AttemptOk>(result).payload);
  benchmark::DoNotOptimize(request);
  co_return outcome;
}

void BM_Floor(benchmark::State& state) {
  CurrentThreadRuntime runtime;
  OkAtOnce effect;
  const Request request = bench_request("api-" + std::to_string(state.thread_index()));
  for (auto _ : state) {
    CallOutcome outcome = runtime.block_on(floor_call(request, effect));
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor)->Threads(1)->Threads(8)->UseRealTime();

void BM_Execute(benchmark::State& state) {
  CurrentThreadRuntime runtime;
  OkAtOnce effect;
  Engine& engine = shared_engine();
  const Request request = bench_request("api-" + std::to_string(state.thread_index()));
  for (auto _ : state) {
    CallOutcome outcome = runtime.block_on(engine.execute(request, effect));
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Execute)->Threads(1)->Threads(8)->UseRealTime();

void BM_ExecuteFeedOn(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("varn-engine-bench-" + std::to_string(::getpid()));
  {
    CurrentThreadRuntime runtime;
    OkAtOnce effect;
    auto engine = make_engine(open_event_sink(dir, std::string("1")));
    const Request request = bench_request("api");
    std::uint64_t i = 0;
    for (auto _ : state) {
      CallOutcome outcome = runtime.block_on(engine->execute(request, effect));
      benchmark::DoNotOptimize(outcome);
      if ((++i & 0x3FFF) == 0) {  // keep the writer's queue bounded, outside the timing
        state.PauseTiming();
        engine->flush_events();
        state.ResumeTiming();
      }
    }
    state.SetItemsProcessed(state.iterations());
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_ExecuteFeedOn)->UseRealTime();

void BM_RetryOnPausedClock(benchmark::State& state) {
  CurrentThreadRuntime runtime(RuntimeClock::Kind::paused);
  std::shared_ptr<Engine> engine;
  {
    auto scope = runtime.enter();
    engine = make_engine(nullptr, retry_only_policy());
  }
  FailsAtOnce effect;
  const Request request = bench_request("retry");
  for (auto _ : state) {
    CallOutcome outcome = runtime.block_on(engine->execute(request, effect));
    if (outcome.attempts != 3 || outcome.waits_ms.size() != 2) state.SkipWithError("not retried");
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RetryOnPausedClock)->UseRealTime();

// Prints each engine figure as a multiple of its floor's time per call
// (single thread) and as a share of the floor's throughput (eight threads).
class RatioReporter final : public FloorReporter {
 protected:
  void print_against_floors() override {
    const auto show = [&](const char* what, const std::string& name, const std::string& floor) {
      if (!rates_.count(name) || !rates_.count(floor)) return;
      const double ns = 1e9 / rates_[name];
      const double floor_ns = 1e9 / rates_[floor];
      std::printf("%-34s %8.1f ns/call  floor %8.1f ns/call  time x%.2f  throughput share %.2f\n", what, ns,
                  floor_ns, ns / floor_ns, rates_[name] / rates_[floor]);
    };
    show("execute, 1 thread", "BM_Execute/real_time/threads:1", "BM_Floor/real_time/threads:1");
    show("execute, 8 threads (aggregate)", "BM_Execute/real_time/threads:8", "BM_Floor/real_time/threads:8");
    show("execute, feed on, 1 thread", "BM_ExecuteFeedOn/real_time", "BM_Floor/real_time/threads:1");
    show("3-attempt retry, paused clock", "BM_RetryOnPausedClock/real_time", "BM_Floor/real_time/threads:1");
  }
};

}  // namespace
}  // namespace varn

int main(int argc, char** argv) { return varn::run_benchmarks_with<varn::RatioReporter>(argc, argv); }
