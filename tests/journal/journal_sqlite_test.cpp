// The SQLite journal on real files: schema creation and reopening, and what
// it makes of rows that a foreign writer stored. The operations both
// backends share are in journal_backends_test.cpp.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "journal/schema.h"
#include "journal/sqlite_journal.h"
#include "journal/sqlite_write_turns.h"
#include "journal_sqlite_support.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::error_of;
using testing::new_flow;
using testing::ok_step;
using testing::RawDb;
using testing::running_step;
using testing::TempDir;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

using Rows = std::vector<std::vector<std::string>>;

// Opens `path` `runs` times: the last result, and the shortest time an open
// took. On a loaded machine a descheduled thread can stretch any one open;
// the sleeps between retries would stretch every one of them.
struct TimedOpen {
  std::optional<JournalResult<std::unique_ptr<SqliteJournal>>> result;
  std::chrono::steady_clock::duration fastest = std::chrono::steady_clock::duration::max();
};

TimedOpen open_timed(const std::filesystem::path& path, int runs) {
  TimedOpen out;
  for (int run = 0; run < runs; ++run) {
    out.result.reset();
    const auto started = std::chrono::steady_clock::now();
    out.result.emplace(SqliteJournal::open(path));
    out.fastest = std::min(out.fastest, std::chrono::steady_clock::now() - started);
  }
  return out;
}

Rows schema_objects(RawDb& raw) {
  return raw.rows(
      "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
}

const Rows kJournalObjects = {{"index", "cache_expiry"}, {"index", "flows_incomplete"}, {"index", "steps_by_key"},
                              {"table", "cache"},        {"table", "flows"},            {"table", "outbox"},
                              {"table", "steps"},        {"table", "varn_meta"}};

// ---------------------------------------------------------------------------
// Schema and opening

TEST(SqliteJournalSchema, TextRunsItsStatementsInOrderWithCrLfLineEnds) {
  const std::string_view text = SCHEMA_SQL;
  ASSERT_TRUE(text.starts_with("--"));
  ASSERT_TRUE(text.ends_with(");\r\n"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
    if (text[i] == '\r') {
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
    }
  }
  EXPECT_EQ(text.find("IF NOT EXISTS"), std::string_view::npos);
  const std::vector<std::string_view> order = {
      "\r\nPRAGMA journal_mode = WAL;\r\n",
      "\r\nPRAGMA foreign_keys = ON;\r\n",
      "\r\nCREATE TABLE varn_meta (",
      ") WITHOUT ROWID;\r\nINSERT INTO varn_meta (key, value) VALUES ('schema_version', '1');\r\n",
      "\r\nCREATE TABLE flows (",
      "\r\nCREATE INDEX flows_incomplete ON flows (status, lease_expires);\r\n",
      "\r\nCREATE TABLE steps (",
      "    PRIMARY KEY (flow_id, seq)\r\n",
      "\r\nCREATE INDEX steps_by_key ON steps (flow_id, step_key);\r\n",
      "\r\nCREATE TABLE cache (",
      ") WITHOUT ROWID;\r\nCREATE INDEX cache_expiry ON cache (expires_at);\r\n",
      "\r\nCREATE TABLE outbox (",
  };
  std::size_t at = 0;
  for (std::string_view piece : order) {
    const std::size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string_view::npos) << "missing or out of order: " << piece;
    at = found + 1;
  }
  // Everything before the first statement is comment.
  const std::string_view head = text.substr(0, text.find("PRAGMA"));
  for (std::size_t line = 0; line < head.size(); line = head.find("\r\n", line) + 2) {
    EXPECT_TRUE(head.substr(line).starts_with("--"));
  }
}

TEST(SqliteJournalOpen, FreshFileGetsTheWholeSchemaOnce) {
  TempDir dir;
  const auto path = dir / "journal.db";
  ASSERT_NE(testing::open_journal_or_fail(path), nullptr);

  RawDb raw(path);
  EXPECT_EQ(schema_objects(raw), kJournalObjects);
  EXPECT_EQ(raw.rows("SELECT key, value FROM varn_meta"), (Rows{{"schema_version", "1"}}));
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'steps'").find("\r\n") != std::string::npos, true);

  // The CHECK sets hold for any writer.
  raw.exec("INSERT INTO flows (flow_id, entrypoint, args_hash, code_hash, status, lease_holder, lease_expires, "
           "created_at, updated_at) VALUES ('f', 'e', 'a', NULL, 'running', NULL, NULL, 1, 1)");
  for (const char* bad : {"INSERT INTO flows (flow_id, entrypoint, args_hash, code_hash, status, lease_holder, lease_expires, "
                          "created_at, updated_at) VALUES ('g', 'e', 'a', NULL, 'paused', NULL, NULL, 1, 1)",
                          "INSERT INTO steps VALUES ('f', 1, 'k', 'sleep', 1, 'ok', NULL, NULL, 1, NULL)",
                          "INSERT INTO steps VALUES ('f', 1, 'k', 'effect', 1, 'done', NULL, NULL, 1, NULL)"}) {
    EXPECT_NE(sqlite3_exec(raw.get(), bad, nullptr, nullptr, nullptr), SQLITE_OK) << bad;
    EXPECT_NE(std::string(sqlite3_errmsg(raw.get())).find("CHECK constraint failed"), std::string::npos);
  }
}

TEST(SqliteJournalOpen, AFileMadeBeforeTheLeaseGenerationGainsItAndKeepsItsRows) {
  TempDir dir;
  const auto path = dir / "journal.db";
  {
    RawDb old(path);
    old.exec(std::string(SCHEMA_SQL));
    old.exec("INSERT INTO flows (flow_id, entrypoint, args_hash, code_hash, status, lease_holder, lease_expires, "
             "created_at, updated_at) VALUES ('f', 'e', 'a', NULL, 'running', 'pid-1', 5, 1, 1)");
    old.exec("INSERT INTO steps VALUES ('f', 1, 'k', 'effect', 1, 'ok', NULL, NULL, 1, 2)");
  }
  for (int open = 0; open < 2; ++open) {
    auto journal = testing::open_journal_or_fail(path);
    ASSERT_NE(journal, nullptr);
    RawDb raw(path);
    EXPECT_EQ(raw.count("SELECT count(*) FROM pragma_table_info('flows') WHERE name = 'lease_generation'"), 1);
    EXPECT_EQ(journal->step_at("f", 1).value()->step_key, "k");
    if (open == 0) {
      EXPECT_EQ(journal->get_flow("f").value()->lease_holder, "pid-1");
      EXPECT_EQ(raw.value("SELECT lease_generation FROM flows"), "0");
      // The lease and the fenced writes work on the upgraded file.
      const LeaseFence fence{"pid-2", journal->take_lease("f", "pid-2", Ttl::from_ms(60'000), std::nullopt).value().value()};
      EXPECT_EQ(fence.generation, 1);
      EXPECT_EQ(journal->record_step_fenced("f", 2, "k2", StepRecord{StepKind::effect, 0, StepOutcome::running,
                                                                     std::nullopt, std::nullopt, 3, std::nullopt},
                                            fence, false),
                FencedWrite::written);
    }
  }
}

TEST(SqliteJournalOpen, ReopeningRunsNoSchemaStatementAndPurgesExpiredCache) {
  TempDir dir;
  const auto path = dir / "journal.db";
  const int64_t far = now_ms() + 3'600'000;
  {
    auto journal = testing::open_journal_or_fail(path);
    ASSERT_NE(journal, nullptr);
    const JournalBytes bytes = {1, 2, 3};
    ASSERT_TRUE(journal->cache_put("zero-ttl", bytes, Ttl{}).has_value());
    ASSERT_TRUE(journal->cache_put("live", bytes, Ttl::from_ms(3'600'000)).has_value());
    EXPECT_EQ(journal->cache_get("zero-ttl").value(), std::nullopt);
    RawDb raw(path);
    raw.exec("INSERT INTO cache VALUES ('past', x'00', 0), ('far', x'01', " + std::to_string(far) + ")");
    // Expired entries stay stored until an open purges them.
    EXPECT_EQ(raw.count("SELECT count(*) FROM cache"), 4);
    // A schema statement on reopen would recreate this table or fail on the
    // existing ones; the file must come back exactly as left.
    raw.exec("DROP TABLE outbox");
  }
  auto journal = testing::open_journal_or_fail(path);
  ASSERT_NE(journal, nullptr);
  RawDb raw(path);
  EXPECT_EQ(raw.rows("SELECT key FROM cache ORDER BY key"), (Rows{{"far"}, {"live"}}));
  EXPECT_EQ(raw.count("SELECT count(*) FROM varn_meta"), 1);
  EXPECT_EQ(raw.count("SELECT count(*) FROM sqlite_master WHERE name = 'outbox'"), 0);
}

TEST(SqliteJournalOpen, MissingStepsTableIsNotRepairedAndStepOperationsNameIt) {
  TempDir dir;
  const auto path = dir / "journal.db";
  ASSERT_NE(testing::open_journal_or_fail(path), nullptr);
  RawDb(path).exec("DROP TABLE steps");

  auto journal = testing::open_journal_or_fail(path);
  ASSERT_NE(journal, nullptr);
  ASSERT_TRUE(journal->begin_flow(new_flow("f")).has_value());
  auto failed = testing::put_step(*journal, "f", 1, "k", running_step(1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), JournalError::Kind::Storage);
  EXPECT_EQ(failed.error().message(), "journal storage error: no such table: steps");
  auto read = journal->steps_for_flow("f");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "journal storage error: no such table: steps");

  // A statement that failed to prepare is not kept: once the table exists the
  // same journal uses it.
  RawDb(path).exec(
      "CREATE TABLE steps (flow_id TEXT NOT NULL REFERENCES flows (flow_id), seq INTEGER NOT NULL, step_key TEXT "
      "NOT NULL, kind TEXT NOT NULL, attempt INTEGER NOT NULL DEFAULT 1, outcome TEXT NOT NULL, payload BLOB, "
      "error_class TEXT, started_at INTEGER NOT NULL, ended_at INTEGER, PRIMARY KEY (flow_id, seq))");
  ASSERT_TRUE(testing::put_step(*journal, "f", 1, "k", running_step(1)).has_value());
  EXPECT_EQ(journal->steps_for_flow("f").value().size(), 1u);
}

TEST(SqliteJournalOpen, ForeignDatabaseWithoutFlowsGetsTheJournalTablesAdded) {
  TempDir dir;
  const auto path = dir / "other.db";
  {
    RawDb raw(path);
    raw.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes (body) VALUES ('kept')");
  }
  auto journal = testing::open_journal_or_fail(path);
  ASSERT_NE(journal, nullptr);
  ASSERT_TRUE(journal->begin_flow(new_flow("f")).has_value());
  RawDb raw(path);
  Rows expected = kJournalObjects;
  expected.insert(expected.begin() + 5, {"table", "notes"});
  EXPECT_EQ(schema_objects(raw), expected);
  EXPECT_EQ(raw.value("SELECT body FROM notes"), "kept");
}

// A file whose own tables clash with the journal's: the schema batch fails
// part way, and the open leaves nothing of it behind.
TEST(SqliteJournalOpen, FailedSchemaCreationLeavesTheFileUntouched) {
  TempDir dir;
  const auto path = dir / "clash.db";
  {
    RawDb raw(path);
    raw.exec("CREATE TABLE steps (id INTEGER PRIMARY KEY)");
  }
  const TimedOpen timed = open_timed(path, 5);
  EXPECT_LT(timed.fastest, std::chrono::milliseconds(100));  // not retried
  const auto& opened = *timed.result;
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "journal storage error: table steps already exists");
  RawDb raw(path);
  EXPECT_EQ(schema_objects(raw), (Rows{{"table", "steps"}}));
}

TEST(SqliteJournalOpen, UnopenableFilesFailAtOnceWithTheirReason) {
  TempDir dir;
  const auto missing_dir = dir / "no-such-dir" / "journal.db";
  const TimedOpen timed = open_timed(missing_dir, 5);
  const auto& opened = *timed.result;
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), JournalError::Kind::Storage);
  EXPECT_EQ(opened.error().message(), "journal storage error: unable to open database file: " + missing_dir.string());
  // A retried failure would sleep 5 + 10 + ... + 35 ms in between.
  EXPECT_LT(timed.fastest, std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-dir"));

  const auto garbage = dir / "garbage.db";
  std::ofstream(garbage) << std::string(4096, 'x');
  auto not_db = SqliteJournal::open(garbage);
  ASSERT_FALSE(not_db.has_value());
  EXPECT_EQ(not_db.error().message(), "journal storage error: file is not a database");

  auto with_nul = SqliteJournal::open(std::filesystem::path(std::string("a\0b.db", 6)));
  ASSERT_FALSE(with_nul.has_value());
  EXPECT_EQ(with_nul.error().kind(), JournalError::Kind::Storage);

  auto not_utf8 = SqliteJournal::open(dir / "\xff\xfe.db");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().kind(), JournalError::Kind::Storage);
  EXPECT_FALSE(std::filesystem::exists(dir / "\xff\xfe.db"));
}

// A relative name that begins with "file:" names a file in the current
// directory; it is not read as a URI with query parameters.
TEST(SqliteJournalOpen, RelativeFileColonNameOpensThatFile) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto opened = SqliteJournal::open("file:journal.db?mode=memory");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_TRUE((*opened)->begin_flow(new_flow("f")).has_value());
  opened->reset();
  EXPECT_TRUE(std::filesystem::exists(dir / "file:journal.db?mode=memory"));
  RawDb raw(dir / "file:journal.db?mode=memory");
  EXPECT_EQ(raw.count("SELECT count(*) FROM flows"), 1);
}

// Opening a journal whose schema is whole only reads it: another process's
// writer (the foreign connection here) holding the write lock does not hold
// the open up, and the journal reads at once what that writer committed
// before. Nothing has expired in the cache, so the open has nothing to purge.
TEST(SqliteJournalOpen, OpeningAnExistingJournalTakesNoWriteLock) {
  TempDir dir;
  const auto path = dir / "journal.db";
  {
    auto first = testing::open_journal_or_fail(path);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->begin_flow(new_flow("before")).has_value());
    ASSERT_TRUE(first->cache_put("live", JournalBytes{1}, Ttl::from_ms(3'600'000)).has_value());
  }
  RawDb holder(path);
  holder.exec("BEGIN IMMEDIATE; INSERT INTO varn_meta (key, value) VALUES ('held', 'x')");
  auto opened = SqliteJournal::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto flow = (*opened)->get_flow("before");
  ASSERT_TRUE(flow.has_value()) << flow.error().message();
  EXPECT_TRUE(flow->has_value());
  EXPECT_EQ((*opened)->cache_get("live").value(), std::optional<JournalBytes>(JournalBytes{1}));
  holder.exec("COMMIT");
  EXPECT_TRUE((*opened)->begin_flow(new_flow("after")).has_value());
  EXPECT_EQ(holder.count("SELECT count(*) FROM varn_meta"), 2);
}

// A file that is an SQLite database in WAL mode but not (yet) a journal: the
// open must add the journal's tables, so it needs the write lock.
void make_foreign_database(const std::filesystem::path& path) {
  RawDb raw(path);
  raw.exec("PRAGMA journal_mode = WAL; CREATE TABLE other (x)");
}

// Frames in the file's write-ahead log (its size, read from its header size
// and frame size; the log is never shorter than what it has held).
int64_t wal_frames(const std::filesystem::path& path) {
  std::filesystem::path wal = path;
  wal += "-wal";
  std::error_code error;
  const auto size = std::filesystem::file_size(wal, error);
  if (error) return 0;
  constexpr int64_t kHeader = 32;
  constexpr int64_t kFrame = 24 + 4096;
  return (static_cast<int64_t>(size) - kHeader) / kFrame;
}

// A reader of another process keeps an old snapshot, so no checkpoint can copy
// the log whole and the log cannot restart. The journal's commits then
// checkpoint once per 1000 frames the log grows by, not after every commit
// once it holds 1000 (each would sync the log and the file twice). Once the
// reader is gone the next checkpoint (at most 1000 frames on) copies the log
// whole and it restarts: writing as much again lengthens it by no more than
// that.
TEST(SqliteJournalCheckpoints, OneCheckpointPerThousandFramesWhileAReaderHoldsAnOldSnapshot) {
  TempDir dir;
  const auto path = dir / "journal.db";
  auto journal = testing::open_journal_or_fail(path);
  ASSERT_NE(journal, nullptr);
  ASSERT_TRUE(journal->begin_flow(new_flow("f")).has_value());
  const auto generation = journal->take_lease("f", "writer", Ttl::from_ms(600'000), std::nullopt);
  ASSERT_TRUE(generation.has_value() && generation->has_value());
  const LeaseFence fence{"writer", **generation};
  auto turns = SqliteWriteTurns::for_file(journal->store_id());
  const uint64_t before = turns->checkpoints();

  RawDb reader(path);
  reader.exec("BEGIN");
  EXPECT_EQ(reader.count("SELECT count(*) FROM flows"), 1);
  constexpr int kWrites = 1500;
  for (int seq = 1; seq <= kWrites; ++seq) {
    ASSERT_TRUE(testing::put_step(*journal, "f", static_cast<uint64_t>(seq), "k", ok_step(1, JournalBytes{7}), fence).has_value());
  }
  const int64_t frames = wal_frames(path);
  ASSERT_GE(frames, 2 * SqliteWriteTurns::kCheckpointFrames) << "too few frames to tell";
  const auto checkpoints = static_cast<int64_t>(turns->checkpoints() - before);
  EXPECT_GE(checkpoints, frames / SqliteWriteTurns::kCheckpointFrames - 1) << frames << " frames";
  EXPECT_LE(checkpoints, frames / SqliteWriteTurns::kCheckpointFrames) << frames << " frames";
  reader.exec("COMMIT");

  for (int seq = kWrites + 1; seq <= 2 * kWrites; ++seq) {
    ASSERT_TRUE(testing::put_step(*journal, "f", static_cast<uint64_t>(seq), "k", ok_step(1, JournalBytes{7}), fence).has_value());
  }
  EXPECT_LE(wal_frames(path), frames + SqliteWriteTurns::kCheckpointFrames) << "the log did not restart";
  EXPECT_EQ(reader.count("SELECT count(*) FROM steps"), 2 * kWrites);
}

TEST(SqliteJournalOpen, WaitsForAnotherWritersShortLock) {
  TempDir dir;
  const auto path = dir / "journal.db";
  make_foreign_database(path);
  RawDb holder(path);
  holder.exec("BEGIN IMMEDIATE; INSERT INTO other VALUES (1)");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.exec("COMMIT");
  });
  auto journal = testing::open_journal_or_fail(path);
  release.join();
  ASSERT_NE(journal, nullptr);
  EXPECT_TRUE(journal->begin_flow(new_flow("f")).has_value());
  EXPECT_EQ(holder.count("SELECT count(*) FROM other"), 1);
}

// A lock another connection of this process holds through SQLite's shared
// cache fails at once with SQLITE_LOCKED (extended: LOCKED_SHAREDCACHE), past
// the busy handler, so the open's own retries are what waits for it: eight
// attempts with sleeps of 5, 10, ..., 35 ms, then the locked error. The file
// lacks the journal's tables, so the open must write.
TEST(SqliteJournalOpen, RetriesALockedDatabaseEightTimesThenGivesUp) {
  TempDir dir;
  const auto path = dir / "journal.db";
  make_foreign_database(path);

  struct SharedCache {
    SharedCache() { sqlite3_enable_shared_cache(1); }
    ~SharedCache() { sqlite3_enable_shared_cache(0); }
  } shared_cache;
  RawDb holder(path);
  holder.exec("BEGIN IMMEDIATE; INSERT INTO other VALUES (1)");

  const TimedOpen timed = open_timed(path, 3);
  const auto& locked = *timed.result;
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().kind(), JournalError::Kind::Storage);
  EXPECT_EQ(locked.error().message(), "journal storage error: database table is locked");
  // Seven sleeps add up to 140 ms; a busy-handler wait (or retries that do
  // not stop) would take seconds.
  EXPECT_GE(timed.fastest, std::chrono::milliseconds(140));
  EXPECT_LT(timed.fastest, std::chrono::milliseconds(1000));

  // Released between two attempts, the lock is waited out.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    holder.exec("COMMIT");
  });
  const auto started = std::chrono::steady_clock::now();
  auto opened = SqliteJournal::open(path);
  const auto waited = std::chrono::steady_clock::now() - started;
  release.join();
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_GE(waited, std::chrono::milliseconds(40));
  EXPECT_TRUE((*opened)->begin_flow(new_flow("f")).has_value());
  EXPECT_EQ(holder.count("SELECT count(*) FROM other"), 1);
}

// ---------------------------------------------------------------------------
// Rows a foreign writer stored

class SqliteJournalForeignRows : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "journal.db";
    journal_ = testing::open_journal_or_fail(path_);
    ASSERT_NE(journal_, nullptr);
    raw_ = std::make_unique<RawDb>(path_);
    ASSERT_TRUE(journal_->begin_flow(new_flow("f")).has_value());
    raw_->exec("PRAGMA ignore_check_constraints = ON");
  }

  void insert_step(int seq, const std::string& values) {
    raw_->exec("INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, started_at, "
               "ended_at) VALUES ('f', " +
               std::to_string(seq) + ", 'k', " + values + ")");
  }

  TempDir dir_;
  std::filesystem::path path_;
  std::shared_ptr<Journal> journal_;
  std::unique_ptr<RawDb> raw_;
};

TEST_F(SqliteJournalForeignRows, ValuesOutsideTheValueSetsAreContractErrors) {
  struct Case {
    std::string values;  // kind, attempt, outcome, payload, error_class, started_at, ended_at
    std::string column;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"'sleep', 1, 'ok', NULL, NULL, 1, NULL", "steps.kind", "sleep"},
      {"'effect', -1, 'ok', NULL, NULL, 1, NULL", "steps.attempt", "-1"},
      {"'effect', 4294967296, 'ok', NULL, NULL, 1, NULL", "steps.attempt", "4294967296"},
      {"'effect', 1, 'Ok', NULL, NULL, 1, NULL", "steps.outcome", "Ok"},
      {"'bogus', 1, 'ok', NULL, 'Timeout', 1, NULL", "steps.error_class", "Timeout"},
  };
  for (const Case& c : cases) {
    raw_->exec("DELETE FROM steps");
    insert_step(1, c.values);
    const JournalError expected = JournalError::contract(c.column, c.value);
    EXPECT_EQ(error_of(journal_->step_at("f", 1)), expected) << c.values;
    EXPECT_EQ(error_of(journal_->step_matching("f", 1, "k")), expected) << c.values;
    EXPECT_EQ(error_of(journal_->steps_for_flow("f")), expected) << c.values;
  }
  raw_->exec("DELETE FROM steps");
  insert_step(1, "'effect', 4294967295, 'ok', NULL, NULL, 1, NULL");
  EXPECT_EQ(journal_->step_at("f", 1).value()->step.attempt, 4294967295u);

  raw_->exec("UPDATE flows SET status = 'paused'");
  const JournalError paused = JournalError::contract("flows.status", "paused");
  EXPECT_EQ(error_of(journal_->get_flow("f")), paused);
  EXPECT_EQ(error_of(journal_->flows_by_entrypoint("py:app:main")), paused);
  // running_flows selects by status, so the unknown status never reaches it.
  EXPECT_TRUE(journal_->running_flows(true).value().empty());
}

TEST_F(SqliteJournalForeignRows, ValuesOfAnotherStorageTypeAreStorageErrors) {
  const std::vector<std::string> cases = {
      "'effect', '1', 'ok', NULL, NULL, 1, NULL",       // '1' stays INTEGER by affinity: readable
      "'effect', 'one', 'ok', NULL, NULL, 1, NULL",     // text in an INTEGER column
      "'effect', 1, 'ok', 'text', NULL, 1, NULL",       // text in a BLOB column
      "'effect', 1, 'ok', NULL, x'00', 1, NULL",        // blob in a TEXT column
      "'effect', 1, 'ok', NULL, NULL, 1.5, NULL",       // real in an INTEGER column
      "x'656666656374', 1, 'ok', NULL, NULL, 1, NULL",  // 'effect' as a blob
      "CAST(x'ff' AS TEXT), 1, 'ok', NULL, NULL, 1, NULL",  // not UTF-8
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    raw_->exec("DELETE FROM steps");
    insert_step(1, cases[i]);
    auto read = journal_->step_at("f", 1);
    if (i == 0) {
      EXPECT_TRUE(read.has_value()) << cases[i];
      continue;
    }
    ASSERT_FALSE(read.has_value()) << cases[i];
    EXPECT_EQ(read.error().kind(), JournalError::Kind::Storage) << cases[i];
    EXPECT_TRUE(read.error().message().starts_with("journal storage error: ")) << read.error().message();
  }

  // TEXT affinity turns a number into text, which reads fine; a blob stays one.
  raw_->exec("UPDATE flows SET code_hash = 42");
  EXPECT_EQ(journal_->get_flow("f").value()->code_hash, "42");
  raw_->exec("UPDATE flows SET code_hash = x'3432'");
  auto blob_hash = journal_->get_flow("f");
  ASSERT_FALSE(blob_hash.has_value());
  EXPECT_EQ(blob_hash.error().message(),
            "journal storage error: invalid column type BLOB at index 3 (code_hash), expected TEXT");
  raw_->exec("UPDATE flows SET code_hash = NULL, created_at = 'yesterday'");
  auto text_time = journal_->get_flow("f");
  ASSERT_FALSE(text_time.has_value());
  EXPECT_EQ(text_time.error().message(),
            "journal storage error: invalid column type TEXT at index 7 (created_at), expected INTEGER");

  raw_->exec("INSERT INTO cache VALUES ('k', 'text', 9223372036854775807)");
  auto text_value = journal_->cache_get("k");
  ASSERT_FALSE(text_value.has_value());
  EXPECT_EQ(text_value.error().kind(), JournalError::Kind::Storage);
}

// A list is read whole before any row is converted: a later unreadable row
// beats an earlier row outside the value sets, and no partial list returns.
TEST_F(SqliteJournalForeignRows, ListFailsWithTheFirstReadErrorBeforeAnyConversion) {
  insert_step(1, "'effect', 1, 'ok', NULL, NULL, 1, NULL");
  insert_step(2, "'sleep', 1, 'ok', NULL, NULL, 1, NULL");
  insert_step(3, "'effect', 1, 'ok', NULL, NULL, 1, NULL");
  EXPECT_EQ(error_of(journal_->steps_for_flow("f")), JournalError::contract("steps.kind", "sleep"));
  insert_step(4, "'effect', 'x', 'ok', NULL, NULL, 1, NULL");
  EXPECT_EQ(error_of(journal_->steps_for_flow("f")).kind(), JournalError::Kind::Storage);
}

}  // namespace
}  // namespace varn
