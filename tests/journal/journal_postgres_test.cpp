// The PostgreSQL journal against the throwaway server (scripts/with-postgres):
// the schema it creates, what only this backend does (the server's clock, the
// overflowing ttl, a NUL in a text, reading a list row by row), and the pool:
// failed opens leave no thread or connection, a broken connection is
// replaced, shutdown closes everything. Each test works in a new database and
// names its connections with an application_name of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal_wait.h"
#include "journal/pg_client.h"
#include "journal/pg_statements.h"
#include "journal/postgres_journal.h"
#include "support/exit_gate.h"
#include "journal_pg_support.h"
#include "journal_sqlite_support.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::error_of;
using testing::journal_worker_threads;
using testing::new_flow;
using testing::PgTestDatabase;
using testing::RawPg;
using testing::running_step;

using Rows = std::vector<std::vector<std::string>>;

std::unique_ptr<PostgresJournal> open_or_fail(const std::string& url) {
  auto opened = PostgresJournal::open(url);
  if (!opened) {
    ADD_FAILURE() << "open: " << opened.error().message();
    return nullptr;
  }
  return std::move(*opened);
}

// Backends leave pg_stat_activity shortly after their client hangs up.
bool backends_gone(PgTestDatabase& db, const std::string& app) {
  for (int i = 0; i < 200; ++i) {
    if (db.backends(app).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Fork first, while this process runs no thread of its own.
TEST(PostgresJournalSchema, ProcessesOpeningOneNewDatabaseAtOnceAllSucceed) {
  VARN_REQUIRE_POSTGRES(server);
  PgTestDatabase db(server);
  constexpr int kProcesses = 6;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char byte;
      while (read(go[0], &byte, 1) > 0) {
      }
      auto opened = PostgresJournal::open(db.url("varn_fork"));
      if (!opened) {
        std::fprintf(stderr, "child %d: %s\n", p, opened.error().message().c_str());
        _exit(1);
      }
      const bool wrote = (*opened)->begin_flow(new_flow("flow-" + std::to_string(p))).has_value();
      opened->reset();
      _exit(wrote ? 0 : 2);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  RawPg raw(db.url());
  EXPECT_EQ(raw.count("SELECT count(*) FROM flows"), kProcesses);
  // One schema version and one store id, which every process found.
  EXPECT_EQ(raw.rows("SELECT key FROM varn_meta ORDER BY key"), (Rows{{"schema_version"}, {"store_id"}}));
}

// In a child process, since the gate closes for good: a teardown under way
// holds the gate's closing until it ends, and a journal released after the
// gate closed leaves its workers parked (they end with the process, never
// while exit handlers run).
TEST(PostgresJournalPool, ReleasedOnceTheExitGateIsClosedItKeepsItsWorkers) {
  VARN_REQUIRE_POSTGRES(server);
  PgTestDatabase db(server);
  const std::string url = db.url("varn_exit_gate");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto inside_journal = PostgresJournal::open(url);
    auto later_journal = PostgresJournal::open(url);
    if (!inside_journal || !later_journal) _exit(10);
    std::atomic<bool> scope_entered{false};
    std::atomic<bool> closer_returned{false};
    std::atomic<int> failure{0};
    std::thread teardown([&] {
      TeardownScope scope;
      if (!scope.entered()) {
        failure = 11;
        return;
      }
      scope_entered = true;
      while (!exit_gate_closed()) std::this_thread::yield();  // the closer has begun
      inside_journal->reset();  // closes and joins its workers: the gate was open when it began
      if (closer_returned.load()) failure = 12;
    });
    std::thread closer([&] {
      // The gate closes only once the teardown is inside it.
      while (!scope_entered.load() && failure.load() == 0) std::this_thread::yield();
      close_exit_gate();
      closer_returned = true;
    });
    closer.join();
    teardown.join();
    if (failure != 0) _exit(failure);
    const int workers = static_cast<int>(PostgresJournal::kWorkers);
    if (journal_worker_threads(workers) != workers) _exit(13);
    later_journal->reset();  // refused: nothing joined
    if (journal_worker_threads(workers) != workers) _exit(14);
    if (TeardownScope().entered()) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(PostgresJournalSchema, NewDatabaseGetsTheTablesOnceAndReopeningAddsNothing) {
  const std::string_view text = PG_SCHEMA_SQL;
  int lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++lines;
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  EXPECT_EQ(lines, 80);
  EXPECT_TRUE(text.ends_with("\r\n"));

  VARN_REQUIRE_POSTGRES(server);
  PgTestDatabase db(server);
  const std::string columns =
      "SELECT table_name, column_name, data_type, is_nullable, coalesce(column_default, '') FROM "
      "information_schema.columns WHERE table_schema = 'public' ORDER BY table_name, ordinal_position";
  const std::string objects =
      "SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND indexname NOT LIKE '%pkey' ORDER BY 1";
  const std::string constraints =
      "SELECT conrelid::regclass::text, contype, pg_get_constraintdef(oid) FROM pg_constraint WHERE connamespace = "
      "'public'::regnamespace AND contype IN ('c', 'f') ORDER BY 1, 3";
  Rows first_columns;
  std::string first_store;
  for (int open = 0; open < 2; ++open) {
    auto journal = open_or_fail(db.url("varn_schema"));
    ASSERT_NE(journal, nullptr);
    RawPg raw(db.url());
    const Rows got = raw.rows(columns);
    if (open == 0) first_columns = got;
    EXPECT_EQ(got, first_columns);
    EXPECT_EQ(raw.rows(objects), (Rows{{"cache_expiry"}, {"flows_incomplete"}, {"steps_by_key"}}));
    const Rows meta = raw.rows("SELECT key, value FROM varn_meta ORDER BY key");
    ASSERT_EQ(meta.size(), 2u);
    EXPECT_EQ(meta[0], (std::vector<std::string>{"schema_version", "1"}));
    EXPECT_EQ(meta[1][0], "store_id");
    EXPECT_EQ(meta[1][1].size(), 32u);  // 128 random bits
    if (open == 0) first_store = meta[1][1];
    EXPECT_EQ(meta[1][1], first_store);
    EXPECT_EQ(raw.rows(constraints),
              (Rows{{"flows", "c",
                     "CHECK ((status = ANY (ARRAY['running'::text, 'completed'::text, 'failed'::text, "
                     "'dead'::text])))"},
                    {"outbox", "c",
                     "CHECK ((status = ANY (ARRAY['pending'::text, 'sent'::text, 'failed'::text])))"},
                    {"outbox", "f", "FOREIGN KEY (flow_id) REFERENCES flows(flow_id)"},
                    {"steps", "c",
                     "CHECK ((kind = ANY (ARRAY['effect'::text, 'time'::text, 'random'::text, 'subprocess'::text, "
                     "'marker'::text])))"},
                    {"steps", "c", "CHECK ((outcome = ANY (ARRAY['ok'::text, 'error'::text, 'running'::text])))"},
                    {"steps", "f", "FOREIGN KEY (flow_id) REFERENCES flows(flow_id)"}}));
  }
  const Rows expected = {
      {"cache", "key", "text", "NO", ""},
      {"cache", "value", "bytea", "NO", ""},
      {"cache", "expires_at", "bigint", "NO", ""},
      {"flows", "flow_id", "text", "NO", ""},
      {"flows", "entrypoint", "text", "NO", ""},
      {"flows", "args_hash", "text", "NO", ""},
      {"flows", "code_hash", "text", "YES", ""},
      {"flows", "status", "text", "NO", ""},
      {"flows", "lease_holder", "text", "YES", ""},
      {"flows", "lease_expires", "bigint", "YES", ""},
      {"flows", "created_at", "bigint", "NO", ""},
      {"flows", "updated_at", "bigint", "NO", ""},
      {"flows", "lease_generation", "bigint", "NO", "0"},
      {"outbox", "id", "bigint", "NO", "nextval('outbox_id_seq'::regclass)"},
      {"outbox", "flow_id", "text", "YES", ""},
      {"outbox", "destination", "text", "NO", ""},
      {"outbox", "payload", "bytea", "NO", ""},
      {"outbox", "status", "text", "NO", "'pending'::text"},
      {"steps", "flow_id", "text", "NO", ""},
      {"steps", "seq", "bigint", "NO", ""},
      {"steps", "step_key", "text", "NO", ""},
      {"steps", "kind", "text", "NO", ""},
      {"steps", "attempt", "bigint", "NO", "1"},
      {"steps", "outcome", "text", "NO", ""},
      {"steps", "payload", "bytea", "YES", ""},
      {"steps", "error_class", "text", "YES", ""},
      {"steps", "started_at", "bigint", "NO", ""},
      {"steps", "ended_at", "bigint", "YES", ""},
      {"varn_meta", "key", "text", "NO", ""},
      {"varn_meta", "value", "text", "NO", ""},
  };
  EXPECT_EQ(first_columns, expected);
}

// A journal made before the store id, the lease generation and an index is
// completed at its first open, under the advisory lock with a short wait for
// table locks (behind another program's write transaction such an open fails
// at once instead of queueing every writer behind it); an existing journal is
// only read: it opens while another session holds its tables against writes.
TEST(PostgresJournalSchema, OlderJournalIsCompletedAtItsFirstOpenAndAnExistingOneIsOnlyRead) {
  VARN_REQUIRE_POSTGRES(server);
  PgTestDatabase db(server);
  const std::string url = db.url("varn_older");
  std::string first_store;
  {
    auto journal = open_or_fail(url);
    ASSERT_NE(journal, nullptr);
    ASSERT_TRUE(journal->begin_flow(new_flow("old")).has_value());
    first_store = journal->store_id();
  }
  RawPg raw(db.url());
  raw.exec("ALTER TABLE flows DROP COLUMN lease_generation");
  raw.exec("DELETE FROM varn_meta WHERE key = 'store_id'");
  raw.exec("DROP INDEX steps_by_key");
  const auto seconds_since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  {
    RawPg writer(db.url());
    writer.exec("BEGIN");
    writer.exec("DELETE FROM steps WHERE flow_id = 'elsewhere'");
    const auto start = std::chrono::steady_clock::now();
    auto opened = PostgresJournal::open(url);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().message().find("lock timeout"), std::string::npos) << opened.error().message();
    EXPECT_LT(seconds_since(start), 5.0);
    writer.exec("COMMIT");
  }
  EXPECT_EQ(raw.count("SELECT count(*) FROM pg_attribute WHERE attrelid = 'flows'::regclass AND attname = "
                      "'lease_generation' AND NOT attisdropped"),
            0);  // the failed open changed nothing
  std::string store;
  {
    auto journal = open_or_fail(url);
    ASSERT_NE(journal, nullptr);
    store = journal->store_id();
  }
  EXPECT_NE(store, first_store);  // a new id: the old one was gone
  EXPECT_EQ(raw.value("SELECT lease_generation FROM flows WHERE flow_id = 'old'"), "0");
  EXPECT_EQ(raw.count("SELECT count(*) FROM pg_indexes WHERE indexname = 'steps_by_key'"), 1);
  EXPECT_EQ(store, "postgres:" + raw.value("SELECT value FROM varn_meta WHERE key = 'store_id'") + "/" +
                       raw.value("SELECT oid FROM pg_database WHERE datname = current_database()") + "/" +
                       raw.value("SELECT 'public'::regnamespace::oid"));

  RawPg locker(db.url());
  locker.exec("BEGIN");
  locker.exec("LOCK TABLE flows, steps, varn_meta IN EXCLUSIVE MODE");
  const auto start = std::chrono::steady_clock::now();
  auto journal = open_or_fail(url);
  ASSERT_NE(journal, nullptr);
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_EQ(journal->store_id(), store);
  locker.exec("COMMIT");
}

// ---------------------------------------------------------------------------
// What only this backend does

class PostgresJournalOps : public ::testing::Test {
 protected:
  void SetUp() override {
    VARN_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<PgTestDatabase>(server);
    raw_ = std::make_unique<RawPg>(db_->url());
  }
  void open() {
    journal_ = open_or_fail(db_->url("varn_pg_ops"));
    ASSERT_NE(journal_, nullptr);
  }

  std::unique_ptr<PgTestDatabase> db_;
  std::unique_ptr<RawPg> raw_;
  std::unique_ptr<PostgresJournal> journal_;
};

TEST_F(PostgresJournalOps, FlowLeaseAndCacheTimesFollowTheServerClockStepTimesTheCaller) {
  open();
  const std::string server_now = "SELECT (EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT";
  const int64_t before = raw_->count(server_now);
  ASSERT_TRUE(journal_->begin_flow(new_flow("f")).has_value());
  const auto generation = journal_->take_lease("f", "pid-1", Ttl::from_ms(5'000), std::nullopt).value();
  ASSERT_TRUE(generation.has_value());
  ASSERT_TRUE(journal_->cache_put("k", JournalBytes{1}, Ttl::from_ms(7'000)).has_value());
  const int64_t after = raw_->count(server_now);
  // Step times are the caller's, even when they are nowhere near now.
  StepRecord step = running_step(-42);
  step.ended_at = 7;
  ASSERT_EQ(journal_->record_step_fenced("f", 0, "k", step, LeaseFence{"pid-1", *generation}, false).value(),
            FencedWrite::written);

  const auto flow = journal_->get_flow("f").value().value();
  EXPECT_GE(flow.created_at, before);
  EXPECT_LE(flow.created_at, after);
  EXPECT_EQ(*flow.lease_expires, flow.updated_at + 5'000);
  EXPECT_GE(flow.updated_at, flow.created_at);
  const int64_t expires = raw_->count("SELECT expires_at FROM cache");
  EXPECT_GE(expires, before + 7'000);
  EXPECT_LE(expires, after + 7'000);
  EXPECT_EQ(raw_->rows("SELECT started_at, ended_at FROM steps"), (Rows{{"-42", "7"}}));
}

// The one-statement forms of an entry and of a step's head leave the rows
// the separate operations leave, and refuse what they refuse.
StepRecord attempt_marker(uint32_t attempt) {
  return StepRecord{.kind = StepKind::marker, .attempt = attempt, .outcome = StepOutcome::ok,
                    .payload = std::nullopt, .error_class = std::nullopt, .started_at = 5, .ended_at = 5};
}

TEST_F(PostgresJournalOps, EntryInTwoStatementsWritesWhatTheSeparateOperationsWrite) {
  open();
  const Ttl ttl = Ttl::from_ms(60'000);
  // "a" enters by the one-statement forms, "b" by the separate operations.
  const auto first = journal_->enter_flow_row(new_flow("a")).value().value();
  EXPECT_EQ(first.flow, journal_->get_flow("a").value().value());
  EXPECT_EQ(first.flow.status, FlowStatus::running);
  EXPECT_FALSE(first.flow.lease_holder.has_value());
  EXPECT_FALSE(first.step_zero.has_value());
  const auto a_generation = journal_->take_lease_marked("a", "h1", ttl, std::nullopt, "flow:attempt",
                                                        attempt_marker(1)).value().value();
  ASSERT_TRUE(a_generation.has_value());

  ASSERT_TRUE(journal_->begin_flow(new_flow("b")).has_value());
  ASSERT_FALSE(journal_->step_at("b", 0).value().has_value());
  const auto b_generation = journal_->take_lease("b", "h1", ttl, std::nullopt).value();
  ASSERT_TRUE(b_generation.has_value());
  EXPECT_EQ(journal_->record_step_fenced("b", 0, "flow:attempt", attempt_marker(1), LeaseFence{"h1", *b_generation},
                                         true).value(),
            FencedWrite::written);
  EXPECT_EQ(*a_generation, *b_generation);
  const std::string flows = "SELECT entrypoint, args_hash, code_hash, status, lease_holder, lease_expires - updated_at, "
                            "lease_generation FROM flows WHERE flow_id = ";
  const std::string steps = "SELECT seq, step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at "
                            "FROM steps WHERE flow_id = ";
  EXPECT_EQ(raw_->rows(flows + "'a'"), raw_->rows(flows + "'b'"));
  EXPECT_EQ(raw_->rows(steps + "'a'"), raw_->rows(steps + "'b'"));

  // Entered again: the row as it stands and the marker beside it.
  const auto again = journal_->enter_flow_row(new_flow("a")).value().value();
  EXPECT_EQ(again.flow, journal_->get_flow("a").value().value());
  EXPECT_EQ(again.flow.lease_holder, std::optional<std::string>("h1"));
  EXPECT_EQ(again.step_zero, journal_->step_at("a", 0).value());
  ASSERT_TRUE(again.step_zero.has_value());
  EXPECT_EQ(again.step_zero->step.attempt, 1u);

  // A live lease under another holder, or under this holder text with
  // another generation, is refused and nothing is written.
  const Rows before = raw_->rows(steps + "'a'");
  for (const auto& [holder, superseding] : {std::pair<std::string, std::optional<int64_t>>{"h2", *a_generation},
                                            {"h1", std::nullopt}, {"h1", *a_generation + 7}}) {
    const auto refused =
        journal_->take_lease_marked("a", holder, ttl, superseding, "flow:attempt", attempt_marker(2)).value();
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->has_value()) << holder;
  }
  EXPECT_EQ(raw_->rows(steps + "'a'"), before);
  EXPECT_EQ(journal_->get_flow("a").value()->lease_holder, std::optional<std::string>("h1"));
  // The generation this holder superseded is taken over, the marker replaced.
  const auto next = journal_->take_lease_marked("a", "h1", ttl, *a_generation, "flow:attempt", attempt_marker(2))
                        .value()
                        .value();
  EXPECT_EQ(next, *a_generation + 1);
  EXPECT_EQ(journal_->step_at("a", 0).value()->step.attempt, 2u);
  // A flow that is not running is not leased, and gets no marker.
  ASSERT_TRUE(journal_->complete_flow("b", FlowStatus::completed).has_value());
  ASSERT_TRUE(journal_->take_lease_marked("b", "h1", ttl, std::nullopt, "flow:attempt", attempt_marker(2))
                  .value()
                  .value() == std::nullopt);
  EXPECT_EQ(journal_->step_at("b", 0).value()->step.attempt, 1u);
}

TEST_F(PostgresJournalOps, StepHeadInOneStatementReadsOrWritesAsTheSeparateOperationsDo) {
  open();
  ASSERT_TRUE(journal_->begin_flow(new_flow("s")).has_value());
  const int64_t generation = journal_->take_lease("s", "h1", Ttl::from_ms(60'000), std::nullopt).value().value();
  const LeaseFence fence{"h1", generation};
  StepRecord running = running_step(11);
  running.payload = JournalBytes{1, 2};

  // Nothing at 1: `running` written there, as record_step_fenced writes it
  // at 2; the version it leaves lets the finished write skip the fence read.
  StepRowVersion version;
  const auto head = journal_->begin_step("s", 1, "k", running, fence, &version).value().value();
  EXPECT_FALSE(head.found.has_value());
  EXPECT_EQ(head.write, FencedWrite::written);
  EXPECT_NE(version.written, 0u);
  ASSERT_EQ(journal_->record_step_fenced("s", 2, "k", running, fence, false).value(), FencedWrite::written);
  const std::string columns = "SELECT step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at "
                              "FROM steps WHERE flow_id = 's' AND seq = ";
  EXPECT_EQ(raw_->rows(columns + "1"), raw_->rows(columns + "2"));
  StepRecord finished = running;
  finished.outcome = StepOutcome::ok;
  finished.ended_at = 12;
  const uint64_t running_version = version.written;
  ASSERT_EQ(journal_->record_step_fenced("s", 1, "k", finished, fence, false, &version).value(),
            FencedWrite::written);
  EXPECT_NE(version.written, running_version);

  // A step standing there is given, whatever the fence, and nothing written.
  const Rows all_before = raw_->rows("SELECT seq, step_key, outcome, xmin::text FROM steps ORDER BY seq");
  for (const LeaseFence& any : {fence, LeaseFence{"h1", generation - 1}, LeaseFence{"h9", generation}}) {
    StepRowVersion untouched;
    const auto found = journal_->begin_step("s", 1, "other", running, any, &untouched).value().value();
    ASSERT_TRUE(found.found.has_value());
    EXPECT_EQ(*found.found, (KeyedStep{"k", finished}));
    EXPECT_EQ(untouched.written, 0u);
  }
  // A stale fence over a free seq: the lease is lost, nothing written.
  for (const LeaseFence& stale : {LeaseFence{"h1", generation - 1}, LeaseFence{"h9", generation}}) {
    const auto refused = journal_->begin_step("s", 3, "k", running, stale, &version).value().value();
    EXPECT_FALSE(refused.found.has_value());
    EXPECT_EQ(refused.write, FencedWrite::lease_lost);
  }
  EXPECT_EQ(raw_->rows("SELECT seq, step_key, outcome, xmin::text FROM steps ORDER BY seq"), all_before);
  // A seq past the column's range is refused as the other step operations refuse it.
  const auto too_far = journal_->begin_step("s", uint64_t{1} << 63, "k", running, fence, &version);
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().kind(), JournalError::Kind::Contract);
}

TEST_F(PostgresJournalOps, ZeroTtlIsNeverServedAndTheNextOpenPurgesIt) {
  open();
  ASSERT_TRUE(journal_->cache_put("zero", JournalBytes{1}, Ttl{}).has_value());
  ASSERT_TRUE(journal_->cache_put("live", JournalBytes{2}, Ttl::from_ms(600'000)).has_value());
  EXPECT_EQ(journal_->cache_get("zero").value(), std::nullopt);
  EXPECT_EQ(raw_->count("SELECT count(*) FROM cache"), 2);
  journal_.reset();
  open();
  EXPECT_EQ(raw_->rows("SELECT key FROM cache"), (Rows{{"live"}}));
}

TEST_F(PostgresJournalOps, NulInATextIsRefusedAndWritesNothing) {
  open();
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(error_of(journal_->begin_flow(new_flow(with_nul))).kind(), JournalError::Kind::Storage);
  EXPECT_EQ(raw_->count("SELECT count(*) FROM flows"), 0);
  ASSERT_TRUE(journal_->begin_flow(new_flow("a")).has_value());
  EXPECT_EQ(error_of(testing::put_step(*journal_, "a", 1, with_nul, running_step(1))).kind(), JournalError::Kind::Storage);
  // The prefix before the NUL is not what was asked for: nothing is found.
  EXPECT_EQ(journal_->get_flow("a").value()->flow_id, "a");
  EXPECT_EQ(error_of(journal_->get_flow(with_nul)).kind(), JournalError::Kind::Storage);
  EXPECT_EQ(raw_->count("SELECT count(*) FROM steps"), 0);
}

// A list is read row by row: the first row that fails decides the error.
TEST_F(PostgresJournalOps, ListFailsWithTheFirstBadRowWhetherUnreadableOrOutsideTheValueSets) {
  // A foreign writer's steps table, without NOT NULL and CHECK.
  raw_->exec("CREATE TABLE flows (flow_id TEXT PRIMARY KEY, entrypoint TEXT NOT NULL, args_hash TEXT NOT NULL, "
             "code_hash TEXT, status TEXT NOT NULL, lease_holder TEXT, lease_expires BIGINT, created_at BIGINT NOT "
             "NULL, updated_at BIGINT NOT NULL)");
  raw_->exec("CREATE TABLE steps (flow_id TEXT, seq BIGINT, step_key TEXT, kind TEXT, attempt BIGINT, outcome "
             "TEXT, payload BYTEA, error_class TEXT, started_at BIGINT, ended_at BIGINT, PRIMARY KEY (flow_id, seq))");
  open();
  ASSERT_TRUE(journal_->begin_flow(new_flow("f")).has_value());
  auto insert = [&](int seq, const std::string& kind) {
    raw_->exec("INSERT INTO steps VALUES ('f', " + std::to_string(seq) + ", 'k', " + kind + ", 1, 'ok', NULL, NULL, 1, NULL)");
  };
  insert(1, "'effect'");
  insert(2, "'bogus'");
  insert(3, "NULL");
  EXPECT_EQ(error_of(journal_->steps_for_flow("f")), JournalError::contract("steps.kind", "bogus"));
  raw_->exec("UPDATE steps SET kind = CASE seq WHEN 2 THEN NULL WHEN 3 THEN 'bogus' ELSE kind END");
  const JournalError unreadable = error_of(journal_->steps_for_flow("f"));
  EXPECT_EQ(unreadable.kind(), JournalError::Kind::Storage);
  EXPECT_NE(unreadable.message().find("`kind`"), std::string::npos) << unreadable.message();
  EXPECT_EQ(error_of(journal_->step_at("f", 2)).kind(), JournalError::Kind::Storage);
  EXPECT_EQ(error_of(journal_->step_at("f", 3)), JournalError::contract("steps.kind", "bogus"));
}

// A column of another type than the journal reads is a storage error naming it.
TEST_F(PostgresJournalOps, ColumnOfAnotherTypeIsAStorageErrorNamingIt) {
  raw_->exec("CREATE TABLE cache (key TEXT PRIMARY KEY, value TEXT NOT NULL, expires_at BIGINT NOT NULL)");
  open();
  raw_->exec("INSERT INTO cache VALUES ('k', 'text', 9223372036854775807)");
  const JournalError error = error_of(journal_->cache_get("k"));
  EXPECT_EQ(error.kind(), JournalError::Kind::Storage);
  EXPECT_NE(error.message().find("`value`"), std::string::npos) << error.message();
}

// Behind a pooling proxy a connection may lose its prepared statements
// (26000) or find a name already taken (42P05): the client switches that
// connection to unnamed statements, and the statement runs all the same.
TEST_F(PostgresJournalOps, ClientFallsBackToUnnamedStatementsWhenPreparedOnesAreUnusable) {
  open();
  ASSERT_TRUE(journal_->begin_flow(new_flow("f")).has_value());
  const std::string key = "f";
  const std::array<JournalParam, 1> params = {std::string_view(key)};
  const std::vector<std::string> sabotage = {
      "DEALLOCATE varn_get_flow",                // prepared, then lost
      "PREPARE varn_get_flow AS SELECT 1",       // the name taken before the first use
  };
  for (std::size_t i = 0; i < sabotage.size(); ++i) {
    auto config = PgConfig::parse(db_->url("varn_client"));
    ASSERT_TRUE(config.has_value());
    auto client = PgClient::connect(*config);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    if (i == 0) {
      ASSERT_TRUE(client->run(PgStatement::get_flow, params).has_value());
    }
    ASSERT_TRUE(client->batch(sabotage[i]).has_value());
    for (int round = 0; round < 2; ++round) {
      auto result = client->run(PgStatement::get_flow, params);
      ASSERT_TRUE(result.has_value()) << sabotage[i] << ": " << result.error().message();
      ASSERT_EQ(result->rows(), 1);
      auto row = read_flow_row(PgRow(*result, 0));
      ASSERT_TRUE(row.has_value()) << row.error().message();
      EXPECT_EQ(row->flow_id, "f");
    }
  }
}

// ---------------------------------------------------------------------------
// The pool

TEST(PostgresJournalPool, ConfigurationKeepsItsOwnConnectTimeoutOrTakesTenSeconds) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PgConfig::parse("postgres://u@192.0.2.1:5432/db").value().connect_timeout(), "10");
  EXPECT_EQ(PgConfig::parse("postgres://u@192.0.2.1:5432/db?connect_timeout=3").value().connect_timeout(), "3");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // no connect: that takes ten
}

TEST(PostgresJournalPool, RefusedPortFailsWithWorkerZerosErrorAndLeavesNoThread) {
  // A port nobody listens on: bind one, then close it.
  auto opened = PostgresJournal::open("postgres://varn:secret@127.0.0.1:1/postgres?connect_timeout=2");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), JournalError::Kind::Storage);
  EXPECT_NE(opened.error().message().find("127.0.0.1"), std::string::npos) << opened.error().message();
  EXPECT_EQ(opened.error().message().find("secret"), std::string::npos);
  EXPECT_EQ(journal_worker_threads(0), 0);
}

// A role that may open three connections (and create the journal) fails on
// the fourth worker's connect; one that may not create tables fails in the
// schema bootstrap. Either way the server's message comes back and nothing
// is left behind.
TEST(PostgresJournalPool, RolesThatCannotOpenGetTheServersMessageAndLeaveNothing) {
  VARN_REQUIRE_POSTGRES(server);
  struct Case {
    std::string role_options;
    bool may_create;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"CONNECTION LIMIT 3", true, "too many connections for role"},
      {"", false, "journal storage error: ERROR:  permission denied for schema public"},
  };
  RawPg admin(server);
  for (const Case& c : cases) {
    const std::string role = "varn_role_" + testing::random_suffix();
    admin.exec("CREATE ROLE " + role + " LOGIN PASSWORD 'role-pw' " + c.role_options);
    {
      PgTestDatabase db(server);
      if (c.may_create) RawPg(db.url()).exec("GRANT CREATE ON SCHEMA public TO " + role);
      std::string url = db.url("varn_role");
      url.replace(url.find("://") + 3, url.rfind('@') - url.find("://") - 3, role + ":role-pw");
      auto opened = PostgresJournal::open(url);
      ASSERT_FALSE(opened.has_value()) << c.role_options;
      EXPECT_EQ(opened.error().kind(), JournalError::Kind::Storage);
      EXPECT_NE(opened.error().message().find(c.message), std::string::npos) << opened.error().message();
      EXPECT_EQ(journal_worker_threads(0), 0);
      EXPECT_TRUE(backends_gone(db, "varn_role"));
    }
    admin.exec("DROP ROLE " + role);  // its database is gone, and with it every grant
  }
}

TEST(PostgresJournalPool, FailingPurgeStillOpens) {
  VARN_REQUIRE_POSTGRES(server);
  PgTestDatabase db(server);
  RawPg raw(db.url());
  raw.exec("CREATE TABLE cache (key TEXT PRIMARY KEY, value BYTEA NOT NULL, expires_at TEXT NOT NULL)");
  auto journal = open_or_fail(db.url("varn_purge"));
  ASSERT_NE(journal, nullptr);
  ASSERT_TRUE(journal->begin_flow(new_flow("f")).has_value());
}

TEST(PostgresJournalPool, EightConnectionsInStartOrderAndDestroyLeavesNoThreadOrBackend) {
  VARN_REQUIRE_POSTGRES(server);
  PgTestDatabase db(server);
  auto journal = open_or_fail(db.url("varn_life"));
  ASSERT_NE(journal, nullptr);
  EXPECT_EQ(db.backends("varn_life").size(), PostgresJournal::kWorkers);
  const int workers = static_cast<int>(PostgresJournal::kWorkers);
  EXPECT_EQ(journal_worker_threads(workers), workers);
  journal.reset();
  EXPECT_EQ(journal_worker_threads(0), 0);
  EXPECT_TRUE(backends_gone(db, "varn_life"));
}

// The server ends one worker's backend: the job that meets the broken
// connection reconnects and runs once more on the new one (every journal
// write is a keyed upsert or a conditional update, safe to repeat), so every
// job succeeds. Which worker a lone job goes to depends on the order in which
// the workers went idle, so the test gives every worker a job at once: each
// job waits in the server on a table lock another session holds, which keeps
// its worker busy, so the next job finds another idle worker, the broken one
// among them.
TEST(PostgresJournalPool, BrokenConnectionIsReplacedAndTheJobRunsAgainOnTheNewOne) {
  VARN_REQUIRE_POSTGRES(server);
  PgTestDatabase db(server);
  const std::string app = "varn_term";
  auto journal = open_or_fail(db.url(app));
  ASSERT_NE(journal, nullptr);
  ASSERT_TRUE(journal->begin_flow(new_flow("f")).has_value());
  const auto before = db.backends(app);
  ASSERT_EQ(before.size(), PostgresJournal::kWorkers);
  const std::string victim = before[before.size() / 2];
  db.admin().exec("SELECT pg_terminate_backend(" + victim + ")");
  const auto until = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  ASSERT_TRUE(until([&] { return db.backends(app).size() == PostgresJournal::kWorkers - 1; }));

  // A worker that was not idle yet when the jobs came leaves another with two
  // of them, and the broken one may then get none: another round then.
  const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE " + db.activity_of(app) +
                              " AND wait_event_type = 'Lock'";
  bool every_worker_served = false;
  for (int round = 0; round < 5 && !every_worker_served; ++round) {
    RawPg locker(db.url());
    ASSERT_TRUE(locker.exec("BEGIN"));
    ASSERT_TRUE(locker.exec("LOCK TABLE flows IN ACCESS EXCLUSIVE MODE"));
    std::vector<std::string> failures(PostgresJournal::kWorkers);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < PostgresJournal::kWorkers; ++i) {
      callers.emplace_back([&, i] {
        auto flow = journal->get_flow("f");
        if (!flow) {
          failures[i] = flow.error().message();
        } else if (!flow->has_value()) {
          failures[i] = "flow not found";
        }
      });
    }
    every_worker_served = until([&] { return db.admin().count(waiting) == PostgresJournal::kWorkers; });
    ASSERT_TRUE(locker.exec("COMMIT"));
    for (auto& caller : callers) caller.join();
    for (std::size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << round << "/" << i;
  }
  ASSERT_TRUE(every_worker_served);
  const auto backends = db.backends(app);
  EXPECT_EQ(backends.size(), PostgresJournal::kWorkers);
  EXPECT_EQ(std::count(backends.begin(), backends.end(), victim), 0);
}

TEST(PostgresJournalPool, NoOperationWaitsOnTheServerPastItsLimit) {
  VARN_REQUIRE_POSTGRES(server);
  PgTestDatabase db(server);
  auto journal = open_or_fail(db.url("varn_limit"));
  ASSERT_NE(journal, nullptr);
  ASSERT_TRUE(journal->begin_flow(new_flow("f")).has_value());
  // Another session holds the flow's row: every lease statement blocks in
  // the server, as on a server that stopped answering. One caller more than
  // the pool has workers, so one job also waits in a queue.
  RawPg holder(db.url());
  ASSERT_TRUE(holder.exec("BEGIN"));
  ASSERT_TRUE(holder.exec("UPDATE flows SET updated_at = updated_at WHERE flow_id = 'f'"));
  // A journal that waits for the row fails the test rather than hanging it.
  std::atomic<bool> callers_done{false};
  bool committed = false;
  std::thread release([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!callers_done && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!callers_done) committed = holder.exec("COMMIT");
  });
  std::vector<std::thread> callers;
  std::vector<std::optional<JournalError>> errors(PostgresJournal::kWorkers + 1);
  std::vector<double> took(errors.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    callers.emplace_back([&, i] {
      const JournalWaitLimit limit(Ttl::from_ms(1'000));
      const auto started = std::chrono::steady_clock::now();
      auto leased = journal->take_lease("f", "A", Ttl::from_ms(60'000), std::nullopt);
      took[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (!leased) errors[i] = leased.error();
    });
  }
  for (auto& caller : callers) caller.join();
  callers_done = true;
  release.join();
  if (!committed) {
    ASSERT_TRUE(holder.exec("COMMIT"));
  }
  for (std::size_t i = 0; i < errors.size(); ++i) {
    ASSERT_TRUE(errors[i].has_value()) << i;
    EXPECT_EQ(errors[i]->kind(), JournalError::Kind::Storage) << errors[i]->message();
    EXPECT_LT(took[i], 8.0) << i;
  }
  // The workers dropped the connections they gave up on and connect anew.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(journal->get_flow("f").has_value()) << i;
}

}  // namespace
}  // namespace varn
