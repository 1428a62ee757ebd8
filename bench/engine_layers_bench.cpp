// The engine's layers, each beside its floor measured in the same run:
//
//   BM_ThrottleAdmit/paused|real      the rate-limit step and the breaker
//                                     admission of one call, uncontended, on a
//                                     paused and on the real clock;
//   BM_FloorLocksClock/paused|real    floor: a clock reading and two
//                                     PoisonMutex lock/unlock pairs
//   BM_ThrottleAdmit8                 the same step on eight threads, one target
//                                     (admissions per second)
//   BM_MemoryHit                      a memory-cache hit through execute
//                                     (block_on, feed off, 200-byte payload);
//   BM_FloorMemoryHit                 floor: block_on of a copy of the payload
//                                     and Policy::effective
//   BM_PersistentHit                  a persistent-cache hit through execute
//                                     (SQLite file, warm);
//   BM_FloorCacheGet                  floor: Journal::cache_get of the same key
//   BM_Report1000                     Engine::report over 1,000 targets;
//   BM_ReportLockHold                 its part under the state locks;
//   BM_FloorReportJson                floor: the same JSON built from a vector
//   BM_InsertAmong100k                purge + insert into a target's memory
//                                     cache holding 100,000 live entries;
//   BM_FloorInsertEmpty               floor: the same into an empty cache
//
// At the end the program prints each figure beside its floor and target.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "engine/report.h"
#include "floor_reporter.h"
#include "journal/sqlite_journal.h"
#include "policy/policy.h"
#include "runtime/runtime.h"
#include "support/poison_lock.h"

namespace varn {
namespace {

// Effect that yields the payload it was built with on every attempt, ignoring the attempt number,
// and completes without suspending.
class OkAtOnce final : public Effect {
 public:
  explicit OkAtOnce(Json payload) : payload_(std::move(payload)) {}
  Task<AttemptResult> run_attempt(std::uint32_t) override { co_return AttemptOk{payload_}; }
  bool is_synchronous() const noexcept override { return true; }

 private:
  Json payload_;
};

// A payload of 200 bytes as compact JSON.
Json payload_200() {
  // Starts with a 96-character body and, while the compact dump is still under 200 bytes,
  // lengthens the body by one x per pass; an x needs no escaping, so each pass adds exactly one
  // byte and the loop stops at exactly 200 bytes.
  Json payload = {{"id", "item-0123456789"}, {"status", "complete"}, {"count", 42},
                  {"tags", {"alpha", "beta", "gamma"}}, {"body", std::string(96, 'x')}};
  while (payload.dump().size() < 200) payload["body"] = payload["body"].get<std::string>() + "x";
  return payload;
}

// Policy for the single target api: the rate is set so high that throttle_wait is not expected to
// make a call wait in these loops (throttle_admit_loop reports an error if it does), and the
// one-hour cache TTL keeps a stored entry live for the whole run.
const char* const kLayersPolicy = R"j({"target": {"api": {
    "breaker": {"failures": 5, "cooldown": "30s"},
    "rate": "1000000000000000/s",
    "cache": {"ttl": "1h"}}}})j";

// Target api matches kLayersPolicy; the 64-character args hash is the same text BM_FloorCacheGet
// appends to api# for its key.
Request cached_request() {
  return Request{1, "api", "GET https://api.example.com/v1/items", true, std::string(64, 'a')};
}

// Engine without an event sink; a policy that configure rejects aborts the program rather than
// timing an unconfigured engine.
std::shared_ptr<Engine> make_engine(const char* policy) {
  auto engine = Engine::create(nullptr);
  if (!engine->configure(Json::parse(policy))) std::abort();
  return engine;
}

// ---- Throttle + admission ------------------------------------------------------

void throttle_admit_loop(benchmark::State& state, Engine& engine) {
  // The target entry and effective policy are looked up once before the loop, so the timed body
  // holds only the clock read, throttle_wait and admit_breaker; the snapshot local keeps the
  // object behind the policy reference alive until the loop ends.
  TargetEntry& entry = engine.targets().entry("api");
  const auto snapshot = engine.policy();
  const EffectivePolicy& policy = snapshot->effective("api");
  // One outcome serves every iteration; its throttled flag is checked once, after the loop.
  CallOutcome outcome;
  for (auto _ : state) {
    const Instant now = runtime_now();
    // Both layers get the same instant, the throttle as milliseconds through clock_ms_at; the rate
    // and breaker optionals are dereferenced unchecked, so the policy must set both for api, as
    // kLayersPolicy does.
    const std::uint64_t wait = engine.throttle_wait(entry, *policy.rate, outcome, engine.clock_ms_at(now));
    const BreakerAdmission admission = engine.admit_breaker(entry, &*policy.breaker, outcome, std::nullopt, now);
    benchmark::DoNotOptimize(wait);
    benchmark::DoNotOptimize(admission);
  }
  // Reported if the shared outcome ends up marked throttled, since such a figure would include
  // waiting.
  if (outcome.throttled) state.SkipWithError("throttled");
  state.SetItemsProcessed(state.iterations());
}

// Argument 1 runs on a paused clock and 0 on the real one; the runtime is entered before the
// engine is made and stays entered through the timing loop.
void BM_ThrottleAdmit(benchmark::State& state) {
  const bool paused = state.range(0) != 0;
  CurrentThreadRuntime runtime(paused ? RuntimeClock::Kind::paused : RuntimeClock::Kind::real);
  auto scope = runtime.enter();
  auto engine = make_engine(kLayersPolicy);
  throttle_admit_loop(state, *engine);
}
// ArgName plus Arg produce the run names paused:1 and paused:0 that LayersReporter looks up.
BENCHMARK(BM_ThrottleAdmit)->ArgName("paused")->Arg(1)->Arg(0);

// Each lock() result is a temporary destroyed at the end of its statement, so each increment line
// is one full lock and unlock; the clock and scope are set up exactly as in BM_ThrottleAdmit.
void BM_FloorLocksClock(benchmark::State& state) {
  const bool paused = state.range(0) != 0;
  CurrentThreadRuntime runtime(paused ? RuntimeClock::Kind::paused : RuntimeClock::Kind::real);
  auto scope = runtime.enter();
  PoisonMutex<std::uint64_t> first("first", 0);
  PoisonMutex<std::uint64_t> second("second", 0);
  for (auto _ : state) {
    const Instant now = runtime_now();
    benchmark::DoNotOptimize(now);
    ++*first.lock();
    ++*second.lock();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorLocksClock)->ArgName("paused")->Arg(1)->Arg(0);

// One engine for all eight threads, built by whichever thread first reaches this line (a local
// static is initialized once), so every thread admits against the same api entry.
void BM_ThrottleAdmit8(benchmark::State& state) {
  static std::shared_ptr<Engine> engine = make_engine(kLayersPolicy);
  throttle_admit_loop(state, *engine);
}
// UseRealTime makes items_per_second the aggregate admissions of all threads per wall-clock
// second, stored under BM_ThrottleAdmit8/real_time/threads:8.
BENCHMARK(BM_ThrottleAdmit8)->Threads(8)->UseRealTime();

// ---- Memory hit ------------------------------------------------------------------

// Stores the entry of the cached request, then times hits on it.
void cache_hit_loop(benchmark::State& state, CurrentThreadRuntime& runtime, Engine& engine) {
  // The same helper serves both hit benchmarks; only the engine's cache configuration differs
  // between them.
  OkAtOnce effect(payload_200());
  const Request request = cached_request();
  runtime.block_on(engine.execute(request, effect));  // stores the entry
  for (auto _ : state) {
    CallOutcome outcome = runtime.block_on(engine.execute(request, effect));
    // A call not served from the cache marks the run as failed, and FloorReporter then leaves that
    // run out of its rates.
    if (!outcome.from_cache) state.SkipWithError("not a hit");
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations());
}

// The scope covers only engine creation; cache_hit_loop then drives every call through block_on.
void BM_MemoryHit(benchmark::State& state) {
  CurrentThreadRuntime runtime;
  std::shared_ptr<Engine> engine;
  {
    auto scope = runtime.enter();
    engine = make_engine(kLayersPolicy);
  }
  cache_hit_loop(state, runtime, *engine);
}
BENCHMARK(BM_MemoryHit);

// Floor of a hit: resolves the effective policy for api, then co_return from a const reference
// puts a new copy of the payload into the task's result, so every iteration pays one full copy.
Task<Json> copy_payload(const Json& payload, const Policy& policy) {
  EffectivePolicy effective = policy.effective("api");
  benchmark::DoNotOptimize(effective);
  co_return payload;
}

void BM_FloorMemoryHit(benchmark::State& state) {
  CurrentThreadRuntime runtime;
  // The same policy text is decoded once, outside the timing; a decode failure aborts.
  auto decoded = deserialize_policy(Json::parse(kLayersPolicy));
  if (!decoded) std::abort();
  const Policy policy = std::move(*decoded);
  const Json payload = payload_200();
  for (auto _ : state) {
    Json copy = runtime.block_on(copy_payload(payload, policy));
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorMemoryHit);

// ---- Persistent hit ----------------------------------------------------------------

class BenchJournal {
 public:
  // The directory is named by process id and holds one SQLite journal that BM_PersistentHit and
  // BM_FloorCacheGet share through bench_journal.
  BenchJournal() {
    dir_ = std::filesystem::temp_directory_path() / ("varn-layers-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto opened = SqliteJournal::open(dir_ / "journal.db");
    if (!opened) std::abort();
    journal_ = std::move(*opened);
  }
  // Drops this owner of the journal before deleting its directory.
  ~BenchJournal() {
    journal_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::shared_ptr<Journal>& journal() const { return journal_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Journal> journal_;
};

BenchJournal& bench_journal() {
  // Created on first use and destroyed at program exit, so the file outlives every benchmark that
  // uses it.
  static BenchJournal journal;
  return journal;
}

void BM_PersistentHit(benchmark::State& state) {
  CurrentThreadRuntime runtime;
  std::shared_ptr<Engine> engine;
  {
    auto scope = runtime.enter();
    engine = Engine::create(nullptr);
  }
  // The journal is attached before configure; the policy then puts the api cache in persistent
  // scope with a one-hour TTL, and a rejected policy aborts.
  engine->attach_journal(bench_journal().journal());
  if (!engine->configure(Json::parse(R"({"target": {"api": {"cache": {"ttl": "1h", "scope": "persistent"}}}})"))) {
    std::abort();
  }
  cache_hit_loop(state, runtime, *engine);
}
BENCHMARK(BM_PersistentHit);

void BM_FloorCacheGet(benchmark::State& state) {
  Journal& journal = *bench_journal().journal();
  const std::string key = "api#" + std::string(64, 'a');
  {
    // The entry is written directly with the cache payload encoding and a TTL of 3,600,000 ms, one
    // hour, matching the policy; an encoding or write failure aborts.
    auto bytes = encode_cache_payload(kCachePayloadSchema, payload_200());
    if (!bytes || !journal.cache_put(key, *bytes, Ttl::from_ms(3600000))) std::abort();
  }
  for (auto _ : state) {
    auto stored = journal.cache_get(key);
    // The outer check catches a failed read and the inner one a missing entry; either marks the
    // run as failed.
    if (!stored || !*stored) state.SkipWithError("no entry");
    benchmark::DoNotOptimize(stored);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorCacheGet);

// ---- Report ----------------------------------------------------------------------

Engine& engine_with_1000_targets() {
  // Built once on first use and shared by the three report benchmarks: one ok call for each of
  // target-0 through target-999 gives the engine its 1,000 targets; the runtime used to make them
  // ends with this lambda while the engine lives on.
  static std::shared_ptr<Engine> engine = [] {
    CurrentThreadRuntime runtime;
    std::shared_ptr<Engine> created;
    {
      auto scope = runtime.enter();
      created = make_engine(R"({"defaults": {"outbound": {"breaker": {"failures": 5}}}})");
    }
    OkAtOnce effect(Json(1));
    for (int i = 0; i < 1000; ++i) {
      runtime.block_on(created->execute(Request{1, "target-" + std::to_string(i), "GET x", true, std::nullopt},
                                        effect));
    }
    return created;
  }();
  return *engine;
}

void BM_Report1000(benchmark::State& state) {
  Engine& engine = engine_with_1000_targets();
  for (auto _ : state) {
    Json report = engine.report();
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Report1000);

void BM_ReportLockHold(benchmark::State& state) {
  Engine& engine = engine_with_1000_targets();
  for (auto _ : state) {
    // Only the snapshot is timed; the rows are discarded every iteration.
    auto rows = snapshot_targets(engine.targets(), runtime_now());
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportLockHold);

void BM_FloorReportJson(benchmark::State& state) {
  Engine& engine = engine_with_1000_targets();
  // Rows are taken once before the loop, so only the JSON build is timed.
  const auto rows = snapshot_targets(engine.targets(), runtime_now());
  for (auto _ : state) {
    Json report = build_report(engine.clock_ms(), rows);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorReportJson);

// ---- Memory-cache insert ---------------------------------------------------------

// Each insert stores an entry that has expired by the next one, so the purge
// before every insert removes exactly one entry and the cache keeps its size.
void insert_loop(benchmark::State& state, std::size_t live) {
  // Trace with a fixed now and live entries expiring in an hour: the first pass inserts key b with
  // expiry now, the next purges b and inserts a, the next purges a and inserts b, so after the
  // loop the cache holds live + 1 entries.
  MemoryCache cache;
  const Instant now = std::chrono::steady_clock::now();
  const auto payload = std::make_shared<const Json>(payload_200());
  for (std::size_t i = 0; i < live; ++i) {
    // Filler keys are a decimal index plus 56 k characters, distinct from the 64-character probe
    // keys and close to them in length.
    cache.insert(std::to_string(i) + std::string(56, 'k'), payload, now + std::chrono::hours(1));
  }
  // Two keys alternated by ++i & 1, so each insert goes under a key the preceding purge has just
  // removed or never held.
  const std::string keys[2] = {std::string(64, 'a'), std::string(64, 'b')};
  std::size_t i = 0;
  for (auto _ : state) {
    purge_expired_cache_entries(cache, now);
    auto replaced = cache.insert(keys[++i & 1], payload, now);
    benchmark::DoNotOptimize(replaced);
  }
  // Any size other than live + 1 means the purges removed more or fewer than one expired entry per
  // insert.
  if (cache.size() != live + 1) state.SkipWithError("the cache changed size");
  state.SetItemsProcessed(state.iterations());
}

// The same loop with 100,000 or with zero live entries, so the ratio isolates how cache size
// affects purge plus insert.
void BM_InsertAmong100k(benchmark::State& state) { insert_loop(state, 100000); }
BENCHMARK(BM_InsertAmong100k);

void BM_FloorInsertEmpty(benchmark::State& state) { insert_loop(state, 0); }
BENCHMARK(BM_FloorInsertEmpty);

// Prints each figure beside its floor, as ns per operation and as a ratio,
// with the target it is held to.
class LayersReporter final : public FloorReporter {
 protected:
  void print_against_floors() override {
    // ns gives 0 for a missing name, but show returns before printing unless both names have
    // rates, so its division never uses that 0.
    const auto ns = [&](const std::string& name) { return rates_.count(name) ? 1e9 / rates_[name] : 0.0; };
    const auto show = [&](const char* what, const std::string& name, const std::string& floor, const char* target) {
      if (!rates_.count(name) || !rates_.count(floor)) return;
      std::printf("%-36s %10.1f ns  floor %10.1f ns  x%5.2f  (target %s)\n", what, ns(name), ns(floor),
                  ns(name) / ns(floor), target);
    };
    // The target strings are printed as given; nothing checks the figures against them.
    show("throttle + admission, paused clock", "BM_ThrottleAdmit/paused:1", "BM_FloorLocksClock/paused:1",
         "<= 60 ns");
    show("throttle + admission, real clock", "BM_ThrottleAdmit/paused:0", "BM_FloorLocksClock/paused:0",
         "reported");
    // The contended run has no floor and is printed as raw admissions per second.
    if (rates_.count("BM_ThrottleAdmit8/real_time/threads:8")) {
      std::printf("%-36s %10.3g admissions/s (8 threads, one target)\n", "throttle + admission, contended",
                  rates_["BM_ThrottleAdmit8/real_time/threads:8"]);
    }
    show("memory hit through execute", "BM_MemoryHit", "BM_FloorMemoryHit", "<= 1 us");
    show("persistent hit through execute", "BM_PersistentHit", "BM_FloorCacheGet", "<= 1.3x floor");
    show("report over 1,000 targets", "BM_Report1000", "BM_FloorReportJson", "< 1 ms");
    show("  of which under the state locks", "BM_ReportLockHold", "BM_FloorReportJson", "reported");
    show("insert among 100k live entries", "BM_InsertAmong100k", "BM_FloorInsertEmpty", "<= 2x floor");
  }
};

}  // namespace
}  // namespace varn

// Runs every benchmark with LayersReporter, which appends the comparison lines above after the
// usual table.
int main(int argc, char** argv) { return varn::run_benchmarks_with<varn::LayersReporter>(argc, argv); }
