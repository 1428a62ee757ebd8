// Durable-flow step costs on an SQLite journal (temporary file, WAL,
// synchronous NORMAL), each beside its floor measured in the same run:
//
// - live step (no-op ok effect through the engine): its journal work is a
//   step_at lookup and two UPSERTs (running, terminal; the lease test reads
//   nothing); floors are the two UPSERTs alone and all three statements, run
//   through the SQLite C API on a second connection with the journal's own
//   statement texts, prepared once, and the same values;
// - replayed step: beside the bare step_at SELECT; the difference is the
//   flow layer's own share (lookup, decode, outcome);
// - enter over flows of 100, 1,000 and 10,000 recorded steps (flat: entry
//   reads only sequence number 0), and the per-step cost of a full resume.
//
// Measured steps and their floors alternate in batches; medians over the
// batches are reported. The statements' query plans are printed too: every
// step statement must be a primary-key lookup or upsert, never a scan.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "flows/flow_manager.h"
#include "flows/step_payload.h"
#include "journal/sqlite_journal.h"
#include "runtime/runtime.h"
#include "sqlite_floor.h"

namespace varn {
namespace {

using Clock = std::chrono::steady_clock;

// Each measurement is kRounds batches of kBatch steps, and the reported figure is the median of
// the per-batch averages.
constexpr int kRounds = 15;
constexpr int kBatch = 200;

// Takes a copy, sorts it and returns the element at size / 2, the middle for the odd round counts
// used here (index 7 of 15); the vector must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Microseconds since start divided by count; for example 300 us over 200 steps gives 1.5 us per
// step.
double us_since(Clock::time_point start, int count) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

// Completes at once with an ok object, the same object Floor encodes as the payload of its own
// rows.
class NoopEffect final : public Effect {
 public:
  Task<AttemptResult> run_attempt(uint32_t) override { co_return AttemptOk{Json::object({{"ok", true}})}; }
  bool is_synchronous() const noexcept override { return true; }
};

// The journal file, an engine and a manager; removed at exit.
class FlowBench {
 public:
  FlowBench() {
    // mkdtemp replaces the trailing X characters with a unique name and creates the directory;
    // failure aborts.
    std::string pattern = (std::filesystem::temp_directory_path() / "varn-flows-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto opened = SqliteJournal::open(dir_ / "journal.db");
    if (!opened) std::abort();
    journal_ = std::shared_ptr<Journal>(std::move(*opened));
    // The runtime is entered only while the engine and manager are made; later steps run through
    // block_on.
    auto scope = runtime_.enter();
    engine_ = Engine::create(nullptr);
    manager_ = std::make_unique<FlowManager>("pid-bench", Ttl{3600, 0}, UINT32_MAX, engine_, journal_,
                                             std::make_shared<SystemClock>());
  }
  // remove_all runs in the destructor body, before any member is destroyed, so the manager, engine
  // and journal are released explicitly first, in that order.
  ~FlowBench() {
    manager_.reset();
    engine_.reset();
    journal_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Any enter error prints its message and aborts, so no benchmark times a missing handle.
  std::unique_ptr<FlowHandle> enter(const std::string& args) {
    auto handle = manager_->enter("bench", args, std::nullopt, std::nullopt);
    if (!handle) {
      std::fprintf(stderr, "enter: %s\n", handle.error().message.c_str());
      std::abort();
    }
    return std::move(*handle);
  }
  // The step number becomes args_hash, so steps 1, 2, 3 of a run are distinct requests and a later
  // run stepping the same numbers meets the recorded ones; only the outcome is returned.
  CallOutcome step(FlowHandle& handle, uint64_t n) {
    Request request;
    request.target = "api";
    request.op = "GET https://api.example.com/x";
    request.args_hash = std::to_string(n);
    return runtime_.block_on(handle.execute_step(std::move(request), effect_)).outcome;
  }
  // Records `count` ok steps in flow bench#{args}# as a first run would.
  void record(const std::string& args, uint64_t count) {
    auto handle = enter(args);
    for (uint64_t n = 1; n <= count; ++n) step(*handle, n);
  }

  Journal& journal() { return *journal_; }
  std::filesystem::path path() const { return dir_ / "journal.db"; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Journal> journal_;
  CurrentThreadRuntime runtime_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<FlowManager> manager_;
  NoopEffect effect_;
};

// A second connection running the journal's statements directly.
class Floor {
 public:
  // Prepares the plain upsert and the journal's step_at and get_flow statements once on this
  // connection; .value() throws if the payload cannot be encoded.
  explicit Floor(const std::filesystem::path& path) : conn_(path) {
    upsert_ = conn_.prepare(kPlainUpsert);
    step_at_ = conn_.prepare(SqliteConnection::Statement::step_at);
    get_flow_ = conn_.prepare(SqliteConnection::Statement::get_flow);
    payload_ = encode_step_payload(Json::object({{"ok", true}})).value();
  }
  ~Floor() {
    for (auto* stmt : {upsert_, step_at_, get_flow_}) sqlite3_finalize(stmt);
  }

  // A terminal write also binds now as its second time, while a running write binds none; anything
  // but SQLITE_DONE aborts, and the reset leaves the statement ready for the next call.
  void upsert(const std::string& flow, int64_t seq, const std::string& key, bool terminal, int64_t now) {
    bind_effect_step(upsert_, flow, seq, key, terminal, payload_, now,
                     terminal ? std::optional<int64_t>(now) : std::nullopt);
    if (sqlite3_step(upsert_) != SQLITE_DONE) std::abort();
    sqlite3_reset(upsert_);
  }
  // SQLITE_STATIC means SQLite does not copy the flow text, so it must stay alive until stepping
  // finishes, which happens within this call; column 4 of every row is read so the floor pays for
  // fetching it, not only for finding the row.
  void step_at(const std::string& flow, int64_t seq) {
    sqlite3_bind_text(step_at_, 1, flow.data(), static_cast<int>(flow.size()), SQLITE_STATIC);
    sqlite3_bind_int64(step_at_, 2, seq);
    while (sqlite3_step(step_at_) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_blob(step_at_, 4));
    sqlite3_reset(step_at_);
  }
  void get_flow(const std::string& flow) {
    sqlite3_bind_text(get_flow_, 1, flow.data(), static_cast<int>(flow.size()), SQLITE_STATIC);
    while (sqlite3_step(get_flow_) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(get_flow_, 5));
    sqlite3_reset(get_flow_);
  }

  // The query plan of a statement, one line per step of the plan.
  std::string plan(SqliteConnection::Statement statement) {
    // Prefixes the journal's own statement text with EXPLAIN QUERY PLAN; a prepare error is
    // returned as the plan text.
    const std::string sql = "EXPLAIN QUERY PLAN " + std::string(SqliteConnection::statement_text(statement));
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn_.db(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(conn_.db());
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!out.empty()) out += "; ";
      // Column 3 of each plan row is its detail text; rows are joined with semicolons, and an
      // empty plan reads (no table access).
      out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    }
    sqlite3_finalize(stmt);
    return out.empty() ? "(no table access)" : out;
  }

 private:
  SqliteFloor conn_;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* step_at_ = nullptr;
  sqlite3_stmt* get_flow_ = nullptr;
  JournalBytes payload_;
};

void BM_FlowLiveStep(benchmark::State& state) {
  FlowBench bench;
  Floor floor(bench.path());
  // The floors write under a flow of their own, begun here, so their rows never share sequence
  // numbers with the live flow.
  if (!bench.journal().begin_flow(NewFlow{"floor", "bench", "floor", std::nullopt})) std::abort();
  auto handle = bench.enter("live");
  std::vector<double> live;
  std::vector<double> two;
  std::vector<double> three;
  uint64_t n = 0;
  // floor_seq rises through both floor loops and all rounds, so every upsert pair writes a fresh
  // row: in round one the two-UPSERT loop uses 1 to 200 and the three-statement loop 201 to 400,
  // whose step_at calls find no row yet.
  int64_t floor_seq = 1;
  // With Iterations(1) this body runs once; timing comes from the code's own clock, and the
  // figures are reported as counters.
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto start = Clock::now();
      // n keeps rising across rounds, so every live step is a new one.
      for (int i = 0; i < kBatch; ++i) bench.step(*handle, ++n);
      live.push_back(us_since(start, kBatch));

      start = Clock::now();
      for (int i = 0; i < kBatch; ++i, ++floor_seq) {
        const int64_t now = now_ms();
        floor.upsert("floor", floor_seq, "api#" + std::to_string(floor_seq), false, now);
        floor.upsert("floor", floor_seq, "api#" + std::to_string(floor_seq), true, now);
      }
      two.push_back(us_since(start, kBatch));

      start = Clock::now();
      for (int i = 0; i < kBatch; ++i, ++floor_seq) {
        const int64_t now = now_ms();
        floor.step_at("floor", floor_seq);
        floor.upsert("floor", floor_seq, "api#" + std::to_string(floor_seq), false, now);
        floor.upsert("floor", floor_seq, "api#" + std::to_string(floor_seq), true, now);
      }
      three.push_back(us_since(start, kBatch));
    }
  }
  // Medians of the 15 batch averages; each ratio divides the live step by one floor.
  const double l = median(live), f2 = median(two), f3 = median(three);
  state.counters["live_us"] = l;
  state.counters["two_upserts_us"] = f2;
  state.counters["three_statements_us"] = f3;
  state.counters["x_two_upserts"] = l / f2;
  state.counters["x_three_statements"] = l / f3;
  std::printf("live step %.2f us | floor: two UPSERTs %.2f us (x%.2f, target <= 1.2), three statements %.2f us (x%.2f)\n",
              l, f2, l / f2, f3, l / f3);
}
BENCHMARK(BM_FlowLiveStep)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FlowReplayedStep(benchmark::State& state) {
  FlowBench bench;
  Floor floor(bench.path());
  // 200 steps are recorded before timing; every round re-enters the flow and steps through the
  // same numbers.
  constexpr uint64_t kRecorded = kBatch;
  bench.record("replay", kRecorded);
  std::vector<double> replayed;
  std::vector<double> select;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto handle = bench.enter("replay");
      auto start = Clock::now();
      for (uint64_t n = 1; n <= kRecorded; ++n) {
        // Any other trace id aborts, since a step that ran live would spoil the replay figure.
        if (bench.step(*handle, n).trace_id.rfind("flow-", 0) != 0) std::abort();  // must be substituted
      }
      replayed.push_back(us_since(start, kRecorded));
      start = Clock::now();
      // bench#replay# is the id of the flow entered with args replay, as record describes.
      for (uint64_t n = 1; n <= kRecorded; ++n) floor.step_at("bench#replay#", static_cast<int64_t>(n));
      select.push_back(us_since(start, kRecorded));
    }
  }
  // The own share is the replayed median minus the bare SELECT median, e.g. 3.1 us minus 1.4 us
  // gives 1.7 us.
  const double r = median(replayed), s = median(select);
  state.counters["replayed_us"] = r;
  state.counters["step_at_us"] = s;
  state.counters["own_share_us"] = r - s;
  std::printf("replayed step %.2f us (target <= 5) | floor: bare step_at SELECT %.2f us | own share %.2f us (target <= 2)\n",
              r, s, r - s);
}
BENCHMARK(BM_FlowReplayedStep)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FlowEnterAndResume(benchmark::State& state) {
  FlowBench bench;
  Floor floor(bench.path());
  const uint64_t sizes[] = {100, 1'000, 10'000};
  // All three flows are recorded before the state loop, so recording is not part of any figure.
  for (uint64_t size : sizes) bench.record("r" + std::to_string(size), size);
  for (auto _ : state) {
    double per_step_100 = 0;
    for (uint64_t size : sizes) {
      const std::string args = "r" + std::to_string(size);
      std::vector<double> enters;
      std::vector<double> per_step;
      std::vector<double> selects;
      // Three resumes for 10,000 steps and seven for the smaller flows, both odd so the median is
      // a real sample.
      const int resumes = size >= 10'000 ? 3 : 7;
      for (int round = 0; round < resumes; ++round) {
        auto start = Clock::now();
        // enter is timed alone, as a single call.
        auto handle = bench.enter(args);
        enters.push_back(us_since(start, 1));
        start = Clock::now();
        for (uint64_t n = 1; n <= size; ++n) bench.step(*handle, n);
        per_step.push_back(us_since(start, static_cast<int>(size)));
        start = Clock::now();
        for (uint64_t n = 1; n <= size; ++n) floor.step_at("bench#" + args + "#", static_cast<int64_t>(n));
        selects.push_back(us_since(start, static_cast<int>(size)));
      }
      const double e = median(enters), p = median(per_step), q = median(selects);
      // sizes runs 100 first, so later sizes find per_step_100 set; the 100 line compares with its
      // own value and prints x1.00.
      if (size == 100) per_step_100 = p;
      state.counters["enter_us_" + std::to_string(size)] = e;
      state.counters["resume_per_step_us_" + std::to_string(size)] = p;
      state.counters["step_at_us_" + std::to_string(size)] = q;
      // The full resume in ms is the per-step microseconds times size over 1000: 2 us per step
      // over 10,000 steps prints 20 ms.
      std::printf("%6llu recorded steps: enter %.1f us, full resume %.2f ms (%.2f us per step, x%.2f of 100%s) | "
                  "floor: bare step_at SELECT %.2f us per step\n",
                  static_cast<unsigned long long>(size), e, p * static_cast<double>(size) / 1000, p,
                  per_step_100 > 0 ? p / per_step_100 : 1.0, size == 10'000 ? ", target <= 1.3" : "", q);
    }
  }
}
BENCHMARK(BM_FlowEnterAndResume)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FlowQueryPlans(benchmark::State& state) {
  FlowBench bench;
  Floor floor(bench.path());
  using S = SqliteConnection::Statement;
  for (auto _ : state) {
    // Six journal statements whose plans are printed; the plans are only shown, not checked.
    const std::pair<const char*, S> statements[] = {
        {"step_at", S::step_at},           {"record_step_fenced", S::record_step_fenced}, {"get_flow", S::get_flow},
        {"acquire_lease", S::acquire_lease}, {"begin_flow", S::begin_flow},   {"complete_flow", S::complete_flow},
    };
    for (const auto& [name, statement] : statements) std::printf("plan %-14s %s\n", name, floor.plan(statement).c_str());
  }
}
BENCHMARK(BM_FlowQueryPlans)->Iterations(1);

}  // namespace
}  // namespace varn
