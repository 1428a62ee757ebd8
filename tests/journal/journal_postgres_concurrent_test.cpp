// The PostgreSQL journal under concurrent callers while the server ends
// every one of its backends (as a restart or failover does): each operation
// either succeeds, and its row is there, or fails with a storage error; each
// worker then connects anew, and from then on everything succeeds.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "journal/postgres_journal.h"
#include "support/blocking.h"
#include "journal_pg_support.h"
#include "journal_sqlite_support.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::new_flow;
using testing::ok_step;
using testing::PgTestDatabase;
using testing::RawPg;

constexpr int kThreads = 8;
constexpr int kSteps = 120;
const std::string kApp = "varn_restart";

struct Outcome {
  bool ok = false;
  JournalError::Kind kind = JournalError::Kind::Storage;
  std::string message;
};

TEST(PostgresJournalConcurrent, WritersSurviveTheServerEndingEveryBackend) {
  VARN_REQUIRE_POSTGRES(server);
  PgTestDatabase db(server);
  auto opened = PostgresJournal::open(db.url(kApp));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::unique_ptr<PostgresJournal> journal = std::move(*opened);
  for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(journal->begin_flow(new_flow("w" + std::to_string(t))).has_value());
  ASSERT_TRUE(journal->begin_flow(new_flow("gate")).has_value());
  // Each writer writes its flow's steps under its own lease.
  std::vector<LeaseFence> fences;
  for (int t = 0; t < kThreads; ++t) {
    const std::string holder = "pid-" + std::to_string(t);
    auto taken = journal->take_lease("w" + std::to_string(t), holder, Ttl::from_ms(600'000), std::nullopt);
    ASSERT_TRUE(taken.has_value() && taken->has_value());
    fences.push_back(LeaseFence{holder, **taken});
  }
  auto write = [&](int t, int seq, const StepRecord& step) -> JournalResult<void> {
    auto written = journal->record_step_fenced("w" + std::to_string(t), static_cast<uint64_t>(seq), "k", step,
                                               fences[static_cast<std::size_t>(t)], false);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written != FencedWrite::written) return std::unexpected(JournalError::contract("steps", "refused"));
    return {};
  };

  // Phase 1: eight writers; a third of the way in, every backend is ended.
  std::vector<std::vector<Outcome>> outcomes(kThreads, std::vector<Outcome>(kSteps));
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int seq = 0; seq < kSteps; ++seq) {
        auto result = write(t, seq, ok_step(seq, {uint8_t(t)}));
        Outcome& out = outcomes[static_cast<std::size_t>(t)][static_cast<std::size_t>(seq)];
        out.ok = result.has_value();
        if (!result) {
          out.kind = result.error().kind();
          out.message = result.error().message();
        }
        written.fetch_add(1);
      }
    });
  }
  while (written.load() < kThreads * kSteps / 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(db.admin().count("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE " +
                             db.activity_of(kApp)),
            PostgresJournal::kWorkers);
  for (auto& writer : writers) writer.join();

  RawPg raw(db.url());
  int failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int seq = 0; seq < kSteps; ++seq) {
      const Outcome& out = outcomes[static_cast<std::size_t>(t)][static_cast<std::size_t>(seq)];
      const int64_t rows = raw.count("SELECT count(*) FROM steps WHERE flow_id = 'w" + std::to_string(t) +
                                     "' AND seq = " + std::to_string(seq));
      if (out.ok) {
        EXPECT_EQ(rows, 1) << "w" << t << " seq " << seq << " succeeded but is missing";
      } else {
        ++failures;
        EXPECT_EQ(out.kind, JournalError::Kind::Storage) << out.message;
      }
    }
  }
  // Each worker fails at most the one job that met its broken connection.
  EXPECT_LE(failures, static_cast<int>(PostgresJournal::kWorkers));

  // Phase 2: hold a row lock so that every worker ends up blocked on it with
  // a live connection; a worker whose connection is still the broken one
  // fails its first job at once and reconnects for the next.
  RawPg holder(db.url());
  holder.exec("BEGIN");
  holder.exec("SELECT 1 FROM flows WHERE flow_id = 'gate' FOR UPDATE");
  constexpr int kGateCallers = 2 * kThreads + 2;
  std::atomic<int> gate_failures{0};
  std::vector<std::thread> gate;
  for (int i = 0; i < kGateCallers; ++i) {
    gate.emplace_back([&] {
      auto result = journal->take_lease("gate", "pid-gate", Ttl::from_ms(60'000), std::nullopt);
      if (!result) {
        EXPECT_EQ(result.error().kind(), JournalError::Kind::Storage) << result.error().message();
        gate_failures.fetch_add(1);
      }
    });
  }
  bool all_blocked = false;
  for (int i = 0; i < 1000 && !all_blocked; ++i) {
    all_blocked = db.admin().count("SELECT count(*) FROM pg_stat_activity WHERE " + db.activity_of(kApp) +
                                   " AND wait_event_type = 'Lock'") == static_cast<int64_t>(PostgresJournal::kWorkers);
    if (!all_blocked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(all_blocked) << "not every worker reached the lock with a live connection";
  holder.exec("COMMIT");
  for (auto& caller : gate) caller.join();
  EXPECT_LE(failures + gate_failures.load(), static_cast<int>(PostgresJournal::kWorkers));

  // Phase 3: everything succeeds.
  std::vector<std::thread> after;
  std::atomic<int> later_failures{0};
  for (int t = 0; t < kThreads; ++t) {
    after.emplace_back([&, t] {
      const std::string flow_id = "w" + std::to_string(t);
      for (int seq = kSteps; seq < kSteps + 40; ++seq) {
        if (!write(t, seq, ok_step(seq, {1}))) later_failures++;
        if (!journal->step_at(flow_id, static_cast<uint64_t>(seq))) later_failures++;
      }
    });
  }
  for (auto& thread : after) thread.join();
  EXPECT_EQ(later_failures.load(), 0);
  EXPECT_EQ(raw.count("SELECT count(*) FROM steps WHERE seq >= " + std::to_string(kSteps)), kThreads * 40);

  journal.reset();
  EXPECT_EQ(testing::journal_worker_threads(0), 0);
}

// Threads that open the same database at once, through different spellings
// of its URL, get one journal: one pool of eight connections, closed when the
// last of them lets go.
TEST(PostgresJournalConcurrent, ConcurrentOpensOfOneDatabaseShareOnePool) {
  VARN_REQUIRE_POSTGRES(server);
  PgTestDatabase db(server);
  std::vector<std::string> spellings = {db.url("one"), db.url("two"), db.url()};
  std::string localhost = db.url();
  localhost.replace(localhost.find("@127.0.0.1:"), 11, "@localhost:");
  spellings.push_back(localhost);

  constexpr int kOpeners = 16;
  std::vector<std::shared_ptr<PostgresJournal>> journals(kOpeners);
  std::vector<std::string> failures(kOpeners);
  std::vector<std::thread> openers;
  for (int t = 0; t < kOpeners; ++t) {
    openers.emplace_back([&, t] {
      auto opened = PostgresJournal::open_shared(spellings[static_cast<std::size_t>(t) % spellings.size()]);
      if (!opened) {
        failures[static_cast<std::size_t>(t)] = opened.error().message();
        return;
      }
      journals[static_cast<std::size_t>(t)] = std::move(*opened);
      auto begun = journals[static_cast<std::size_t>(t)]->begin_flow(new_flow("o" + std::to_string(t)));
      if (!begun) failures[static_cast<std::size_t>(t)] = begun.error().message();
    });
  }
  for (auto& opener : openers) opener.join();
  for (int t = 0; t < kOpeners; ++t) {
    EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << t;
    EXPECT_EQ(journals[static_cast<std::size_t>(t)], journals[0]) << t;
  }
  EXPECT_EQ(journals[0]->store_id(), PostgresJournal::open_shared(localhost).value()->store_id());

  const std::string connected = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db.name() + "'";
  const auto settles_at = [&](int64_t wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (db.admin().count(connected) != wanted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return db.admin().count(connected);
  };
  EXPECT_EQ(settles_at(int64_t{PostgresJournal::kWorkers}), int64_t{PostgresJournal::kWorkers});
  journals.clear();
  EXPECT_EQ(testing::journal_worker_threads(0), 0);
  EXPECT_EQ(settles_at(0), 0);
}

// More callers than connections: a caller that finds a worker idle runs its
// statement on its own thread with that worker's connection, one with a
// blocking hook (as Python threads have) only while at most two hooked
// threads are inside calls (here twelve, for most of the run), and callers
// finding every worker busy queue for the workers. Both kinds meet
// on every connection, never on one at the same time, and each caller reads
// back exactly what it wrote.
TEST(PostgresJournalConcurrent, CallersOnTheirOwnThreadsAndQueuedJobsShareTheConnections) {
  VARN_REQUIRE_POSTGRES(server);
  PgTestDatabase db(server);
  auto opened = PostgresJournal::open(db.url());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::unique_ptr<PostgresJournal> journal = std::move(*opened);
  constexpr int kCallers = 24;
  constexpr int kRounds = 300;
  struct CountingHook final : BlockingHook {
    void before_blocking() noexcept override { ++calls; }
    int calls = 0;
  };
  std::vector<std::string> failures(kCallers);
  std::vector<int> hooked_waits(kCallers, 0);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      std::string& failure = failures[static_cast<std::size_t>(t)];
      CountingHook hook;
      std::optional<BlockingHookScope> scope;
      if (t % 2 == 0) scope.emplace(&hook);
      const std::string flow = "c" + std::to_string(t);
      if (auto begun = journal->begin_flow(new_flow(flow)); !begun) {
        failure = begun.error().message();
        return;
      }
      auto taken = journal->take_lease(flow, "h" + std::to_string(t), Ttl::from_ms(600'000), std::nullopt);
      if (!taken || !*taken) {
        failure = "no lease";
        return;
      }
      const LeaseFence fence{"h" + std::to_string(t), **taken};
      for (int seq = 0; seq < kRounds && failure.empty(); ++seq) {
        const JournalBytes payload = {uint8_t(t), uint8_t(seq)};
        auto written = journal->record_step_fenced(flow, static_cast<uint64_t>(seq), "k" + std::to_string(seq),
                                                   ok_step(seq, payload), fence, false);
        if (!written || *written != FencedWrite::written) {
          failure = written ? "write refused" : written.error().message();
          break;
        }
        auto read = journal->step_at(flow, static_cast<uint64_t>(seq));
        if (!read || !*read || (*read)->step_key != "k" + std::to_string(seq) || (*read)->step.payload != payload) {
          failure = read ? "read back something else at " + std::to_string(seq) : read.error().message();
        }
      }
      hooked_waits[static_cast<std::size_t>(t)] = hook.calls;
    });
  }
  for (auto& caller : callers) caller.join();
  for (int t = 0; t < kCallers; ++t) {
    EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << t;
    // A hooked caller gave up what it held before each of its waits.
    if (t % 2 == 0) {
      EXPECT_GT(hooked_waits[static_cast<std::size_t>(t)], kRounds);
    }
  }
  EXPECT_EQ(RawPg(db.url()).count("SELECT count(*) FROM steps"), int64_t{kCallers} * kRounds);
}

}  // namespace
}  // namespace varn
