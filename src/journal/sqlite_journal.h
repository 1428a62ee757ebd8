// SqliteJournal: the Journal over one SQLite database file. It owns exactly
// one connection, opened without SQLite's own mutex and guarded by the
// journal connection mutex; every operation runs its one statement while
// its caller holds that mutex: a read on the calling thread, a write in its
// turn among the writers of this process on the file (SqliteWriteTurns),
// run by the caller or by the writer whose turn it is then, so they never
// sleep in SQLite's busy handler waiting for each other. Several processes
// may share the file: WAL mode lets readers run beside one writer, a 5000 ms
// busy wait covers another process's writer, and what the schema lacks at
// open is made under BEGIN IMMEDIATE, so exactly one of several processes
// creates it; opening a journal whose schema is whole only reads. The
// connection's checkpoints are paced by SqliteWriteTurns::after_commit.
//
// Flow, lease and cache times come from SystemClock; step times from the
// caller. Shared by reference count like every Journal; the connection
// closes when the last reference goes.
//
// Each operation keeps its prepared statement on the connection between
// calls (reset and unbound after every use, under the connection mutex):
// preparing the steps UPSERT costs as much as running it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.h"
#include "journal/journal_params.h"
#include "support/poison_lock.h"

struct sqlite3;
struct sqlite3_stmt;

namespace varn {

class SqliteWriteTurns;

// Run right after a connection opens, as one batch; rows are ignored.
inline constexpr std::string_view OPEN_PRAGMAS =
    "PRAGMA busy_timeout = 5000;\n"
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA synchronous = NORMAL;";

// Milliseconds a statement waits for another connection's lock.
inline constexpr int kSqliteBusyTimeoutMs = 5000;

// One open SQLite connection and the statements prepared on it. Not
// thread-safe and opened without SQLite's mutex: whoever holds it must
// serialise every use (SqliteJournal keeps it behind its connection mutex).
class SqliteConnection {
 public:
  // The statements of the journal's operations, cached once prepared.
  enum class Statement : uint8_t {
    begin_flow,
    step_matching,
    step_at,
    get_flow,
    complete_flow,
    running_flows_leased,
    running_flows_recoverable,
    acquire_lease,
    cache_put,
    cache_get,
    flows_by_entrypoint,
    steps_for_flow,
    complete_flow_held,
    renew_lease,
    record_step_fenced,
    fence_holds,
  };
  static constexpr std::size_t kStatementCount = 16;

  // The exact SQL text of a statement.
  static std::string_view statement_text(Statement statement);

  // Takes ownership of an open handle.
  explicit SqliteConnection(sqlite3* db) noexcept : db_(db) {}
  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&&) = delete;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  // Finalises the cached statements and closes the connection.
  ~SqliteConnection();

  sqlite3* handle() const noexcept { return db_; }

  // The cached statement, prepared on first use (a failed prepare is not
  // cached, so a table created later is found). Ready to bind: every use
  // resets and unbinds it before letting go.
  JournalResult<sqlite3_stmt*> statement(Statement statement);

 private:
  sqlite3* db_;
  std::array<sqlite3_stmt*, kStatementCount> statements_{};
};

// Opens the file with the journal's settings (read-write, create, URI names,
// no SQLite mutex, extended result codes, 5000 ms busy wait, OPEN_PRAGMAS) and
// creates the schema under BEGIN IMMEDIATE when table `flows` is missing. Up
// to eight attempts: a failure whose primary SQLite code is BUSY or LOCKED is
// retried after attempt x 5 ms; every other failure returns at once.
JournalResult<SqliteConnection> open_sqlite_connection(const std::filesystem::path& path);

class SqliteJournal final : public Journal {
 public:
  // Opens (and if needed creates) the journal file, then deletes cache
  // entries whose expiry is not later than now, ignoring a failure of that
  // purge. Does not create the file's directory. A file SQLite cannot open
  // at all fails with a storage error whose text ends with ": " and the path.
  static JournalResult<std::unique_ptr<SqliteJournal>> open(const std::filesystem::path& path);

  SqliteJournal(const SqliteJournal&) = delete;
  SqliteJournal& operator=(const SqliteJournal&) = delete;
  ~SqliteJournal() override = default;

  JournalResult<std::string> begin_flow(const NewFlow& new_flow) override;
  JournalResult<std::optional<StepRecord>> step_matching(std::string_view flow_id, uint64_t seq,
                                                         std::string_view step_key) override;
  JournalResult<std::optional<KeyedStep>> step_at(std::string_view flow_id, uint64_t seq) override;
  JournalResult<std::optional<FlowRecord>> get_flow(std::string_view flow_id) override;
  JournalResult<void> complete_flow(std::string_view flow_id, FlowStatus status) override;
  JournalResult<bool> complete_flow_held(std::string_view flow_id, FlowStatus status,
                                         const LeaseFence& fence) override;
  JournalResult<std::vector<FlowRecord>> running_flows(bool recoverable) override;
  JournalResult<std::optional<int64_t>> take_lease(std::string_view flow_id, std::string_view holder, Ttl ttl,
                                                   std::optional<int64_t> superseding) override;
  JournalResult<bool> renew_lease(std::string_view flow_id, const LeaseFence& fence, Ttl ttl) override;
  JournalResult<FencedWrite> record_step_fenced(std::string_view flow_id, uint64_t seq, std::string_view step_key,
                                                const StepRecord& step, const LeaseFence& fence,
                                                bool replace_finished, StepRowVersion* version = nullptr) override;
  JournalResult<void> cache_put(std::string_view key, std::span<const uint8_t> value, Ttl ttl) override;
  JournalResult<std::optional<JournalBytes>> cache_get(std::string_view key) override;
  JournalResult<std::vector<FlowRecord>> flows_by_entrypoint(std::string_view entrypoint) override;
  JournalResult<std::vector<KeyedStep>> steps_for_flow(std::string_view flow_id) override;
  // "sqlite:{device}:{inode}" of the database file: the same file under any path.
  std::string store_id() const override { return store_id_; }

  const Clock& clock() const noexcept { return clock_; }

 private:
  SqliteJournal(SqliteConnection connection, std::string store_id, std::shared_ptr<SqliteWriteTurns> turns);

  // The writers of this process take the file's write lock in turn; the
  // connection's WAL hook points here, so it is declared (and outlives the
  // connection) first.
  std::shared_ptr<SqliteWriteTurns> turns_;
  PoisonMutex<SqliteConnection> connection_;
  SystemClock clock_;
  std::string store_id_;
};

}  // namespace varn
