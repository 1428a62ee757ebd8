// SQLite journal throughput on one file in WAL mode with synchronous NORMAL:
// record_step_fenced under a lease each writer took (one thread and eight
// threads sharing one journal), step_at, and, as the floor, a plain steps
// UPSERT and the same SELECT run directly through the SQLite C API with
// statements prepared once and reused.
//
// Writes follow the flow layer's pattern: each step is written twice, first
// as running (an insert), then as its terminal record (an update).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "journal/sqlite_journal.h"
#include "sqlite_floor.h"

namespace varn {
namespace {

constexpr int kThreadsMax = 8;
constexpr uint64_t kReadRows = 4096;

const JournalBytes kPayload(64, 0xa5);

StepRecord step_for(uint64_t seq, bool terminal) {
  const auto started = static_cast<int64_t>(seq);
  if (!terminal) return StepRecord{StepKind::effect, 0, StepOutcome::running, std::nullopt, std::nullopt, started, {}};
  return StepRecord{StepKind::effect, 1, StepOutcome::ok, kPayload, std::nullopt, started, started + 3};
}

// One journal file for the whole run, removed at exit.
class BenchFile {
 public:
  BenchFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varn-journal-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    path_ = dir_ / "journal.db";
    auto opened = SqliteJournal::open(path_);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      std::abort();
    }
    journal_ = std::move(*opened);
    for (int t = 0; t < kThreadsMax; ++t) begin("writer-" + std::to_string(t));
    begin("floor");
    begin("reads");
    const LeaseFence reads = lease("reads");
    for (uint64_t seq = 0; seq < kReadRows; ++seq) {
      auto written = journal_->record_step_fenced("reads", seq, "api#h" + std::to_string(seq), step_for(seq, true),
                                                  reads, false);
      if (!written || *written != FencedWrite::written) std::abort();
    }
  }
  ~BenchFile() {
    journal_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  SqliteJournal& journal() { return *journal_; }
  const std::filesystem::path& path() const { return path_; }

  // The flow's lease for a writer of its own (taken once).
  LeaseFence lease(const std::string& flow_id) {
    auto taken = journal_->take_lease(flow_id, "bench-" + flow_id, Ttl::from_ms(3'600'000), std::nullopt);
    if (!taken || !*taken) std::abort();
    return LeaseFence{"bench-" + flow_id, **taken};
  }

  // A fresh range of sequence numbers, so every run inserts new steps.
  uint64_t next_seq_base() { return seq_base_.fetch_add(1u << 24); }

 private:
  void begin(const std::string& flow_id) {
    if (!journal_->begin_flow(NewFlow{flow_id, "bench:main", "args", std::nullopt})) std::abort();
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::unique_ptr<SqliteJournal> journal_;
  std::atomic<uint64_t> seq_base_{1u << 24};
};

BenchFile& bench_file() {
  static BenchFile file;
  return file;
}

void BM_JournalRecordStep(benchmark::State& state) {
  BenchFile& file = bench_file();
  const std::string flow_id = "writer-" + std::to_string(state.thread_index());
  static std::array<std::optional<LeaseFence>, kThreadsMax> fences;  // each writer's, taken on its first run
  auto& fence = fences[static_cast<std::size_t>(state.thread_index())];
  if (!fence) fence = file.lease(flow_id);
  const uint64_t base = file.next_seq_base();
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t seq = base + i / 2;
    auto written = file.journal().record_step_fenced(flow_id, seq, "api#h", step_for(seq, (i & 1) != 0), *fence,
                                                     false);
    if (!written) state.SkipWithError(written.error().message().c_str());
    if (written && *written != FencedWrite::written) state.SkipWithError("refused");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalRecordStep)->Threads(1)->Threads(8)->UseRealTime();

void BM_JournalStepAt(benchmark::State& state) {
  BenchFile& file = bench_file();
  std::minstd_rand rng(42);
  for (auto _ : state) {
    auto step = file.journal().step_at("reads", rng() % kReadRows);
    if (!step || !*step) state.SkipWithError("step missing");
    benchmark::DoNotOptimize(step);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalStepAt)->UseRealTime();

void BM_SqliteUpsertFloor(benchmark::State& state) {
  BenchFile& file = bench_file();
  SqliteFloor conn(file.path());
  sqlite3_stmt* stmt = conn.prepare(kPlainUpsert);
  const uint64_t base = file.next_seq_base();
  uint64_t i = 0;
  for (auto _ : state) {
    const auto seq = static_cast<int64_t>(base + i / 2);
    const bool terminal = (i & 1) != 0;
    bind_effect_step(stmt, "floor", seq, "api#h", terminal, kPayload, seq,
                     terminal ? std::optional<int64_t>(seq + 3) : std::nullopt);
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("upsert failed");
    sqlite3_reset(stmt);
    ++i;
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteUpsertFloor)->UseRealTime();

void BM_SqliteSelectFloor(benchmark::State& state) {
  BenchFile& file = bench_file();
  SqliteFloor conn(file.path());
  sqlite3_stmt* stmt = conn.prepare(SqliteConnection::Statement::step_at);
  std::minstd_rand rng(42);
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, "reads", 5, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(rng() % kReadRows));
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("row missing");
    benchmark::DoNotOptimize(sqlite3_column_blob(stmt, 4));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteSelectFloor)->UseRealTime();

}  // namespace
}  // namespace varn
