#include "journal/sqlite_journal.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "journal/journal_params.h"
#include "journal/schema.h"
#include "journal/sqlite_write_turns.h"
#include "support/blocking.h"
#include "support/private_files.h"
#include "support/text.h"

namespace varn {

namespace {

constexpr int kOpenAttempts = 8;

JournalError storage_error(sqlite3* db) { return JournalError::storage(sqlite3_errmsg(db)); }

std::string flow_query(std::string_view tail) { return fmt::format("SELECT {} FROM flows {}", FLOW_COLUMNS, tail); }

const std::array<std::string, SqliteConnection::kStatementCount>& statement_texts() {
  // Never destroyed: an operation may still run on another thread while the
  // process exits.
  static const auto& texts = *new std::array<std::string, SqliteConnection::kStatementCount>{
      // begin_flow
      "INSERT INTO flows (flow_id, entrypoint, args_hash, code_hash, status, lease_holder, lease_expires, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'running', NULL, NULL, ?5, ?5) ON CONFLICT(flow_id) DO "
      "NOTHING",
      // step_matching
      "SELECT kind, attempt, outcome, payload, error_class, started_at, ended_at FROM steps WHERE flow_id = ?1 "
      "AND seq = ?2 AND step_key = ?3",
      // step_at
      "SELECT step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at FROM steps WHERE "
      "flow_id = ?1 AND seq = ?2",
      // get_flow
      flow_query("WHERE flow_id = ?1"),
      // complete_flow
      // (running only from failed: a reset never clears a lease another entry took)
      "UPDATE flows SET status = ?2, updated_at = ?3, lease_holder = NULL, lease_expires = NULL WHERE flow_id = "
      "?1 AND status != 'completed' AND (?2 != 'running' OR status = 'failed')",
      // running_flows_leased
      flow_query("WHERE status = 'running' AND lease_expires IS NOT NULL AND lease_expires >= ?1 ORDER BY flow_id"),
      // running_flows_recoverable
      flow_query("WHERE status = 'running' AND (lease_expires IS NULL OR lease_expires < ?1) ORDER BY flow_id"),
      // acquire_lease
      "UPDATE flows SET lease_holder = ?2, lease_expires = ?3, updated_at = ?4, lease_generation = "
      "lease_generation + 1 WHERE flow_id = ?1 AND status = 'running' AND (lease_holder IS NULL OR lease_expires IS "
      "NULL OR lease_expires < ?4 OR (lease_holder = ?2 AND lease_generation = ?5)) RETURNING lease_generation",
      // cache_put
      "INSERT INTO cache (key, value, expires_at) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value, expires_at = excluded.expires_at",
      // cache_get
      "SELECT value FROM cache WHERE key = ?1 AND expires_at > ?2",
      // flows_by_entrypoint
      flow_query("WHERE entrypoint = ?1 ORDER BY created_at"),
      // steps_for_flow
      "SELECT step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at FROM steps WHERE "
      "flow_id = ?1 ORDER BY seq",
      // complete_flow_held
      "UPDATE flows SET status = ?2, updated_at = ?3, lease_holder = NULL, lease_expires = NULL WHERE flow_id = "
      "?1 AND status = 'running' AND lease_holder = ?4 AND lease_generation = ?5",
      // renew_lease
      "UPDATE flows SET lease_expires = ?4, updated_at = ?5 WHERE flow_id = ?1 AND status = 'running' AND "
      "lease_holder = ?2 AND lease_generation = ?3",
      // record_step_fenced: the flow's row decides inside the write itself
      "INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, started_at, "
      "ended_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10 WHERE EXISTS (SELECT 1 FROM flows WHERE flow_id = "
      "?1 AND status = 'running' AND lease_holder = ?11 AND lease_generation = ?12) ON CONFLICT(flow_id, seq) DO "
      "UPDATE SET step_key = excluded.step_key, kind = excluded.kind, attempt = excluded.attempt, outcome = "
      "excluded.outcome, payload = excluded.payload, error_class = excluded.error_class, ended_at = "
      "excluded.ended_at WHERE ?13 OR steps.outcome = 'running'",
      // fence_holds
      "SELECT 1 FROM flows WHERE flow_id = ?1 AND status = 'running' AND lease_holder = ?2 AND lease_generation = ?3",
  };
  return texts;
}

// One use of a cached statement: binds by position, steps, and on the way
// out resets and unbinds it so the next use starts clean and no read stays
// open between operations. Texts and blobs are bound without copying; the
// caller's arguments outlive the use.
class StatementUse {
 public:
  StatementUse(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  sqlite3_stmt* stmt() const noexcept { return stmt_; }

  // Binds params[i] to ?(i + 1).
  void bind(std::span<const JournalParam> params) noexcept {
    int index = 1;
    for (const JournalParam& param : params) bind_one(index++, param);
  }

  // Runs a statement that returns no rows; gives the changed-row count.
  JournalResult<int64_t> execute() {
    if (bind_failed_) return std::unexpected(storage_error(db_));
    int rc = sqlite3_step(stmt_);
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt_);
    if (rc != SQLITE_DONE) return std::unexpected(storage_error(db_));
    return static_cast<int64_t>(sqlite3_changes(db_));
  }

  // Steps to the next row: true on a row, false at the end.
  JournalResult<bool> next() {
    if (bind_failed_) return std::unexpected(storage_error(db_));
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(storage_error(db_));
  }

 private:
  void bind_one(int index, const JournalParam& param) noexcept {
    int rc = SQLITE_OK;
    switch (param.type()) {
      case JournalParam::Type::null:
        rc = sqlite3_bind_null(stmt_, index);
        break;
      case JournalParam::Type::text: {
        // A null data pointer would bind NULL; an empty text must stay text.
        const std::string_view text = param.text();
        rc = sqlite3_bind_text64(stmt_, index, text.data() != nullptr ? text.data() : "", text.size(),
                                 SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      case JournalParam::Type::integer:
        rc = sqlite3_bind_int64(stmt_, index, param.integer());
        break;
      case JournalParam::Type::bytes: {
        // As for texts: an empty blob is a blob, not NULL.
        static const uint8_t kEmpty = 0;
        const auto bytes = param.bytes();
        rc = sqlite3_bind_blob64(stmt_, index, bytes.data() != nullptr ? bytes.data() : &kEmpty, bytes.size(),
                                 SQLITE_STATIC);
        break;
      }
    }
    if (rc != SQLITE_OK) bind_failed_ = true;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool bind_failed_ = false;
};

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// The current row of a stepped statement, read strictly by storage class.
// `nullable` reads SQL NULL as absent; otherwise NULL is a type error like
// any other storage class.
class SqliteRow {
 public:
  explicit SqliteRow(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}

  JournalResult<std::optional<std::string>> text(int column, bool nullable) const {
    const int type = sqlite3_column_type(stmt_, column);
    if (type == SQLITE_NULL && nullable) return std::optional<std::string>();
    if (type != SQLITE_TEXT) return std::unexpected(type_error(column, type, "TEXT"));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    std::string_view value(data != nullptr ? data : "", data != nullptr ? size : 0);
    if (!is_valid_utf8(value)) {
      return std::unexpected(
          JournalError::storage(fmt::format("invalid UTF-8 text at index {} ({})", column, name(column))));
    }
    return std::optional<std::string>(std::in_place, value);
  }

  JournalResult<std::optional<int64_t>> integer(int column, bool nullable) const {
    const int type = sqlite3_column_type(stmt_, column);
    if (type == SQLITE_NULL && nullable) return std::optional<int64_t>();
    if (type != SQLITE_INTEGER) return std::unexpected(type_error(column, type, "INTEGER"));
    return std::optional<int64_t>(sqlite3_column_int64(stmt_, column));
  }

  JournalResult<std::optional<JournalBytes>> bytes(int column, bool nullable) const {
    const int type = sqlite3_column_type(stmt_, column);
    if (type == SQLITE_NULL && nullable) return std::optional<JournalBytes>();
    if (type != SQLITE_BLOB) return std::unexpected(type_error(column, type, "BLOB"));
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    if (data == nullptr) return std::optional<JournalBytes>(std::in_place);
    return std::optional<JournalBytes>(std::in_place, data, data + size);
  }

 private:
  const char* name(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name != nullptr ? name : "?";
  }

  JournalError type_error(int column, int type, const char* expected) const {
    return JournalError::storage(fmt::format("invalid column type {} at index {} ({}), expected {}",
                                             storage_class_name(type), column, name(column), expected));
  }

  sqlite3_stmt* stmt_;
};

// What an operation makes of its stepped statement. Writes: the changed-row
// count. Single-row reads: the first row read by `read_row` (a SqliteRow to
// a row) and converted by `convert`, or none. List reads: every row read
// first, then all converted in order, so a row that cannot be read fails the
// list even when an earlier row would have failed conversion.
JournalResult<int64_t> changed_rows(StatementUse& use) { return use.execute(); }

template <typename ReadRow, typename Convert>
auto first_row(ReadRow read_row, Convert convert) {
  using Record = RecordOf<ReadRow, Convert, SqliteRow>;
  return [read_row, convert](StatementUse& use) -> JournalResult<std::optional<Record>> {
    auto more = use.next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<Record>();
    auto record = read_record(read_row, convert, SqliteRow(use.stmt()));
    if (!record) return std::unexpected(std::move(record.error()));
    return std::optional<Record>(std::move(*record));
  };
}

template <typename ReadRow, typename Convert>
auto all_rows(ReadRow read_row, Convert convert) {
  using Row = RowOf<ReadRow, SqliteRow>;
  using Record = RecordOf<ReadRow, Convert, SqliteRow>;
  return [read_row, convert](StatementUse& use) -> JournalResult<std::vector<Record>> {
    std::vector<Row> rows;
    for (;;) {
      auto more = use.next();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto row = read_row(SqliteRow(use.stmt()));
      if (!row) return std::unexpected(std::move(row.error()));
      rows.push_back(std::move(*row));
    }
    std::vector<Record> records;
    records.reserve(rows.size());
    for (auto& row : rows) {
      auto record = convert(std::move(row));
      if (!record) return std::unexpected(std::move(record.error()));
      records.push_back(std::move(*record));
    }
    return records;
  };
}

// The one shape of every operation: under the connection mutex, fetch the
// cached statement, bind `params` from ?1 on, and let `read` step it and
// build the result. A write (`turns` given) is run in its turn at the file
// among the writers of this process, through to the statement's reset, so
// SQLite's write lock is asked for by one of them at a time; the connection
// mutex is held throughout, whichever thread runs it. Work that needs no
// connection (now, expiries, the seq check) happens before, in the
// operation itself.
template <typename Read>
auto run_statement(PoisonMutex<SqliteConnection>& connection, SqliteWriteTurns* turns,
                   SqliteConnection::Statement statement, std::span<const JournalParam> params, Read read)
    -> std::invoke_result_t<Read&, StatementUse&> {
  // Every operation may wait for the mutex, its turn, SQLite's busy handler
  // or the disk.
  before_blocking();
  auto conn = connection.lock();
  auto stmt = conn->statement(statement);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto use_statement = [&] {
    StatementUse use(conn->handle(), *stmt);
    use.bind(params);
    return read(use);
  };
  if (turns != nullptr) return turns->run(use_statement);
  return use_statement();
}

template <typename Read>
auto run_statement(PoisonMutex<SqliteConnection>& connection, SqliteWriteTurns* turns,
                   SqliteConnection::Statement statement, std::initializer_list<JournalParam> params, Read read) {
  return run_statement(connection, turns, statement, std::span<const JournalParam>(params.begin(), params.size()),
                       std::move(read));
}

// Reads take no turn: WAL lets them run beside the one writer.
template <typename Read>
auto run_statement(PoisonMutex<SqliteConnection>& connection, SqliteConnection::Statement statement,
                   std::initializer_list<JournalParam> params, Read read) {
  return run_statement(connection, nullptr, statement, params, std::move(read));
}

// ---------------------------------------------------------------------------
// Opening

// An attempt's failure and the SQLite result code behind it (0 when the
// failure is not SQLite's), which decides whether another attempt follows.
struct OpenFailure {
  JournalError error;
  int code = 0;
};

struct DbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

OpenFailure failure_of(sqlite3* db) {
  return OpenFailure{storage_error(db), sqlite3_extended_errcode(db)};
}

// SQLite reads a name that starts with "file:" as a URI, which would open a
// different file than the one named (a relative file called "file:x?y" is
// not "x"). Such a relative name is anchored to the current directory so
// every path means the file it names.
std::expected<std::string, OpenFailure> sqlite_file_name(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(OpenFailure{JournalError::storage("journal path contains a NUL character"), 0});
  }
  if (!is_valid_utf8(native)) {
    return std::unexpected(OpenFailure{JournalError::storage("journal path is not valid UTF-8 text"), 0});
  }
  if (native.starts_with("file:")) return "./" + native;
  return native;
}

// Whether `sql` (with its one parameter, a text or an integer, where given)
// gives a row.
std::expected<bool, OpenFailure> gives_a_row(sqlite3* db, std::string_view sql, const char* param = nullptr,
                                             std::optional<int64_t> number = std::nullopt) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(failure_of(db));
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
  if (param && sqlite3_bind_text(raw, 1, param, -1, SQLITE_STATIC) != SQLITE_OK) {
    return std::unexpected(failure_of(db));
  }
  if (number && sqlite3_bind_int64(raw, 1, *number) != SQLITE_OK) return std::unexpected(failure_of(db));
  const int rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(failure_of(db));
  return rc == SQLITE_ROW;
}

// The lease generation that fences a holder's writes: a file made before it
// existed gains the column (every flow at generation 0) the first time it is
// opened; the flow layer's statements need it.
std::expected<void, OpenFailure> ensure_lease_generation(sqlite3* db) {
  auto present = gives_a_row(db, "SELECT 1 FROM pragma_table_info('flows') WHERE name = 'lease_generation'");
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  if (sqlite3_exec(db, std::string(LEASE_GENERATION_SQL).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(failure_of(db));
  }
  return {};
}

// Whether the journal's schema is whole: table `flows` with its lease
// generation column. A read: it takes no write lock.
std::expected<bool, OpenFailure> schema_complete(sqlite3* db) {
  auto flows = gives_a_row(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", "flows");
  if (!flows || !*flows) return flows;
  return gives_a_row(db, "SELECT 1 FROM pragma_table_info('flows') WHERE name = 'lease_generation'");
}

// Runs the schema check: the flows table exists, or SCHEMA_SQL creates it;
// then the lease generation column is added where it is missing.
std::expected<void, OpenFailure> ensure_schema(sqlite3* db) {
  auto present = gives_a_row(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", "flows");
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) {
    const std::string schema(SCHEMA_SQL);
    if (sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(failure_of(db));
    }
  }
  return ensure_lease_generation(db);
}

// fork(): SQLite's process-wide mutexes (the allocator's, the unix VFS's,
// the page cache's, ...) are held across the fork, so the child never
// inherits one locked by a thread that is not there: its first allocation
// or open in SQLite would wait for ever. They are entered outer ones first,
// in the order SQLite itself nests them: OPEN (shared-cache list) takes MAIN
// and the VFS's; PRNG takes MAIN (the default VFS, on first use); MAIN (the
// VFS list, initialisation) allocates; VFS1 (the unix file and lock
// registry) allocates; LRU (the shared page-cache group) takes PMEM and
// allocates; MEM (every allocation, with memory statistics on) is the
// innermost. The application's APP mutexes are not SQLite's to order.
constexpr std::array kForkHeldMutexes{
    SQLITE_MUTEX_STATIC_OPEN, SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_MAIN,
    SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_VFS2, SQLITE_MUTEX_STATIC_VFS3,
    SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM, SQLITE_MUTEX_STATIC_MEM,
};

void enter_sqlite_mutexes() noexcept {
  // SQLite is initialised by then (a journal was opened before this handler
  // was registered); without core mutexes they are null, a no-op.
  for (const int id : kForkHeldMutexes) sqlite3_mutex_enter(sqlite3_mutex_alloc(id));
}

void leave_sqlite_mutexes() noexcept {
  for (auto id = kForkHeldMutexes.rbegin(); id != kForkHeldMutexes.rend(); ++id) {
    sqlite3_mutex_leave(sqlite3_mutex_alloc(*id));
  }
}

// Once, on the first journal open: a process that never opens one pays
// nothing at its forks.
void hold_sqlite_mutexes_across_fork() {
  static const int registered = pthread_atfork(&enter_sqlite_mutexes, &leave_sqlite_mutexes, &leave_sqlite_mutexes);
  (void)registered;
}

// "sqlite:{device}:{inode}" of the file the connection opened; a file it
// cannot stat (gone meanwhile) is told apart by its path.
std::string file_identity(sqlite3* db, const std::filesystem::path& path) {
  if (const char* opened = sqlite3_db_filename(db, "main"); opened != nullptr) {
    struct stat file {};
    if (::stat(opened, &file) == 0) {
      return "sqlite:" + std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino);
    }
  }
  return "sqlite:" + path.string();
}

struct OpenedFile {
  DbHandle db;
  std::shared_ptr<SqliteWriteTurns> turns;
  std::string identity;
};

// Once, before the process's first journal opens SQLite: no memory
// statistics. With them on, every allocation and free SQLite makes, on any
// connection, takes one process-wide mutex; with many threads each working
// its own connection (a handle per flow) they queue there more than
// anywhere else. The journal reads no statistic. A process whose SQLite is
// already in use (initialised by another user) keeps its settings: SQLite
// refuses the change, and nothing else depends on it.
void configure_sqlite_once() {
  static const bool configured = [] {
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) return false;
    return sqlite3_initialize() == SQLITE_OK;
  }();
  (void)configured;
}

std::expected<OpenedFile, OpenFailure> open_attempt(const std::filesystem::path& path) {
  auto name = sqlite_file_name(path);
  if (!name) return std::unexpected(std::move(name.error()));
  // A new journal is created owner-only; SQLite gives its -wal, -shm and
  // -journal files the main file's mode.
  precreate_private_file(path);

  configure_sqlite_once();
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name->c_str(), &raw, flags, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return std::unexpected(OpenFailure{JournalError::storage(sqlite3_errstr(rc)), rc});
    OpenFailure failure = failure_of(db.get());
    failure.error = JournalError::storage(failure.error.detail() + ": " + path.string());
    return std::unexpected(std::move(failure));
  }
  hold_sqlite_mutexes_across_fork();
  std::string identity = file_identity(db.get(), path);
  std::shared_ptr<SqliteWriteTurns> turns_of_file = SqliteWriteTurns::for_file(identity);
  SqliteWriteTurns& turns = *turns_of_file;
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kSqliteBusyTimeoutMs);

  const std::string pragmas(OPEN_PRAGMAS);
  if (sqlite3_exec(db.get(), pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(failure_of(db.get()));
  }
  // An existing journal is only read: no write lock, so opening a handle
  // waits for no writer. What is missing is made under BEGIN IMMEDIATE,
  // which checks again: of several openers exactly one makes it.
  auto complete = schema_complete(db.get());
  if (!complete) return std::unexpected(std::move(complete.error()));
  if (*complete) return OpenedFile{std::move(db), std::move(turns_of_file), std::move(identity)};
  auto made = turns.run([&]() -> std::expected<void, OpenFailure> {
    if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(failure_of(db.get()));
    }
    if (auto schema = ensure_schema(db.get()); !schema) {
      sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      return std::unexpected(std::move(schema.error()));
    }
    if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(failure_of(db.get()));
    }
    return {};
  });
  if (!made) return std::unexpected(std::move(made.error()));
  return OpenedFile{std::move(db), std::move(turns_of_file), std::move(identity)};
}

}  // namespace

// ---------------------------------------------------------------------------
// SqliteConnection

std::string_view SqliteConnection::statement_text(Statement statement) {
  return statement_texts()[static_cast<std::size_t>(statement)];
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statements_(std::exchange(other.statements_, {})) {}

SqliteConnection::~SqliteConnection() {
  for (sqlite3_stmt* stmt : statements_) sqlite3_finalize(stmt);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

JournalResult<sqlite3_stmt*> SqliteConnection::statement(Statement statement) {
  sqlite3_stmt*& slot = statements_[static_cast<std::size_t>(statement)];
  if (slot == nullptr) {
    const std::string_view text = statement_text(statement);
    if (sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &slot,
                           nullptr) != SQLITE_OK) {
      slot = nullptr;
      return std::unexpected(storage_error(db_));
    }
  }
  return slot;
}

namespace {

std::expected<OpenedFile, JournalError> open_with_retries(const std::filesystem::path& path) {
  for (int attempt = 1;; ++attempt) {
    auto opened = open_attempt(path);
    if (opened) return std::move(*opened);
    const int primary = opened.error().code & 0xff;
    if (attempt == kOpenAttempts || (primary != SQLITE_BUSY && primary != SQLITE_LOCKED)) {
      return std::unexpected(std::move(opened.error().error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt * 5));
  }
}

}  // namespace

JournalResult<SqliteConnection> open_sqlite_connection(const std::filesystem::path& path) {
  auto opened = open_with_retries(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return SqliteConnection(opened->db.release());
}

// ---------------------------------------------------------------------------
// SqliteJournal

SqliteJournal::SqliteJournal(SqliteConnection connection, std::string store_id,
                             std::shared_ptr<SqliteWriteTurns> turns)
    : turns_(std::move(turns)),
      connection_("journal connection mutex poisoned", std::move(connection)),
      store_id_(std::move(store_id)) {}

JournalResult<std::unique_ptr<SqliteJournal>> SqliteJournal::open(const std::filesystem::path& path) {
  before_blocking();
  auto opened = open_with_retries(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  SqliteConnection connection(opened->db.release());
  // Its checkpoints are paced with the other writers of this process.
  sqlite3_wal_hook(connection.handle(), &SqliteWriteTurns::after_commit, opened->turns.get());

  // Expired cache entries go at every open; a journal whose purge fails (a
  // busy writer, a foreign file without the cache table) still opens. Only
  // a file that holds such an entry is written, in its turn.
  const int64_t now = now_ms();
  sqlite3* db = connection.handle();
  auto expired = gives_a_row(db, "SELECT 1 FROM cache WHERE expires_at <= ?1 LIMIT 1", nullptr, now);
  if (expired && *expired) {
    sqlite3_stmt* purge = nullptr;
    constexpr std::string_view kPurge = "DELETE FROM cache WHERE expires_at <= ?1";
    if (sqlite3_prepare_v2(db, kPurge.data(), static_cast<int>(kPurge.size()), &purge, nullptr) == SQLITE_OK) {
      opened->turns->run([&] {
        if (sqlite3_bind_int64(purge, 1, now) == SQLITE_OK) sqlite3_step(purge);
        return sqlite3_finalize(purge);
      });
    }
  }
  return std::unique_ptr<SqliteJournal>(
      new SqliteJournal(std::move(connection), std::move(opened->identity), std::move(opened->turns)));
}

using Stmt = SqliteConnection::Statement;

JournalResult<std::string> SqliteJournal::begin_flow(const NewFlow& new_flow) {
  const int64_t now = clock_.now_ms();
  auto done = run_statement(connection_, turns_.get(), Stmt::begin_flow,
                            {new_flow.flow_id, new_flow.entrypoint, new_flow.args_hash,
                             JournalParam::optional(new_flow.code_hash), now},
                            changed_rows);
  if (!done) return std::unexpected(std::move(done.error()));
  return new_flow.flow_id;
}

JournalResult<std::optional<StepRecord>> SqliteJournal::step_matching(std::string_view flow_id, uint64_t seq,
                                                                      std::string_view step_key) {
  auto seq_column = seq_to_column(seq);
  if (!seq_column) return std::unexpected(std::move(seq_column.error()));
  return run_statement(connection_, Stmt::step_matching, {flow_id, *seq_column, step_key},
                       first_row(read_step_row, step_record_from_row));
}

JournalResult<std::optional<KeyedStep>> SqliteJournal::step_at(std::string_view flow_id, uint64_t seq) {
  auto seq_column = seq_to_column(seq);
  if (!seq_column) return std::unexpected(std::move(seq_column.error()));
  return run_statement(connection_, Stmt::step_at, {flow_id, *seq_column},
                       first_row(read_keyed_step_row, keyed_step_from_row));
}

JournalResult<std::optional<FlowRecord>> SqliteJournal::get_flow(std::string_view flow_id) {
  return run_statement(connection_, Stmt::get_flow, {flow_id}, first_row(read_flow_row, flow_record_from_row));
}

JournalResult<void> SqliteJournal::complete_flow(std::string_view flow_id, FlowStatus status) {
  const int64_t now = clock_.now_ms();
  auto done =
      run_statement(connection_, turns_.get(), Stmt::complete_flow, {flow_id, flow_status_name(status), now}, changed_rows);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

JournalResult<bool> SqliteJournal::complete_flow_held(std::string_view flow_id, FlowStatus status,
                                                      const LeaseFence& fence) {
  const int64_t now = clock_.now_ms();
  auto changed = run_statement(connection_, turns_.get(), Stmt::complete_flow_held,
                               {flow_id, flow_status_name(status), now, fence.holder, fence.generation}, changed_rows);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

JournalResult<std::vector<FlowRecord>> SqliteJournal::running_flows(bool recoverable) {
  const int64_t now = clock_.now_ms();
  return run_statement(connection_, recoverable ? Stmt::running_flows_recoverable : Stmt::running_flows_leased,
                       {now}, all_rows(read_flow_row, flow_record_from_row));
}

JournalResult<std::optional<int64_t>> SqliteJournal::take_lease(std::string_view flow_id, std::string_view holder,
                                                                Ttl ttl, std::optional<int64_t> superseding) {
  const int64_t now = clock_.now_ms();
  const int64_t expiry = saturating_expiry(now, ttl_to_ms(ttl));
  return run_statement(connection_, turns_.get(), Stmt::acquire_lease,
                       {flow_id, holder, expiry, now, JournalParam::optional(superseding)},
                       [](StatementUse& use) -> JournalResult<std::optional<int64_t>> {
                         auto row = use.next();
                         if (!row) return std::unexpected(std::move(row.error()));
                         if (!*row) return std::optional<int64_t>();
                         auto generation = SqliteRow(use.stmt()).integer(0, false);
                         if (!generation) return std::unexpected(std::move(generation.error()));
                         // Stepped to its end, so the update is complete before the reset.
                         if (auto rest = use.execute(); !rest) return std::unexpected(std::move(rest.error()));
                         return *generation;
                       });
}

JournalResult<bool> SqliteJournal::renew_lease(std::string_view flow_id, const LeaseFence& fence, Ttl ttl) {
  const int64_t now = clock_.now_ms();
  const int64_t expiry = saturating_expiry(now, ttl_to_ms(ttl));
  auto changed = run_statement(connection_, turns_.get(), Stmt::renew_lease,
                               {flow_id, fence.holder, fence.generation, expiry, now}, changed_rows);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

JournalResult<FencedWrite> SqliteJournal::record_step_fenced(std::string_view flow_id, uint64_t seq,
                                                             std::string_view step_key, const StepRecord& step,
                                                             const LeaseFence& fence, bool replace_finished,
                                                             StepRowVersion* version) {
  // The write reads its fence under the file's write lock anyway: there is no
  // re-read to skip, and no version to hand on.
  if (version != nullptr) version->written = 0;
  auto seq_column = seq_to_column(seq);
  if (!seq_column) return std::unexpected(std::move(seq_column.error()));
  const auto params = fenced_step_params(flow_id, *seq_column, step_key, step, fence, replace_finished);
  before_blocking();
  auto conn = connection_.lock();
  auto write = conn->statement(Stmt::record_step_fenced);
  if (!write) return std::unexpected(std::move(write.error()));
  JournalResult<int64_t> changed = turns_->run([&] {
    StatementUse use(conn->handle(), *write);
    use.bind(params);
    return use.execute();
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 0) return FencedWrite::written;
  // Nothing written: which condition refused it. Asked under the same hold of
  // the connection, so no write of this journal comes between.
  auto check = conn->statement(Stmt::fence_holds);
  if (!check) return std::unexpected(std::move(check.error()));
  const auto holds_params = fence_params(flow_id, fence);
  StatementUse use(conn->handle(), *check);
  use.bind(holds_params);
  auto holds = use.next();
  if (!holds) return std::unexpected(std::move(holds.error()));
  return *holds ? FencedWrite::finished_kept : FencedWrite::lease_lost;
}

JournalResult<void> SqliteJournal::cache_put(std::string_view key, std::span<const uint8_t> value, Ttl ttl) {
  const int64_t expiry = saturating_expiry(clock_.now_ms(), ttl_to_ms(ttl));
  auto done = run_statement(connection_, turns_.get(), Stmt::cache_put, {key, value, expiry}, changed_rows);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

JournalResult<std::optional<JournalBytes>> SqliteJournal::cache_get(std::string_view key) {
  const int64_t now = clock_.now_ms();
  return run_statement(connection_, Stmt::cache_get, {key, now}, first_row(read_cache_value, cache_value_from_row));
}

JournalResult<std::vector<FlowRecord>> SqliteJournal::flows_by_entrypoint(std::string_view entrypoint) {
  return run_statement(connection_, Stmt::flows_by_entrypoint, {entrypoint}, all_rows(read_flow_row, flow_record_from_row));
}

JournalResult<std::vector<KeyedStep>> SqliteJournal::steps_for_flow(std::string_view flow_id) {
  return run_statement(connection_, Stmt::steps_for_flow, {flow_id}, all_rows(read_keyed_step_row, keyed_step_from_row));
}

}  // namespace varn
