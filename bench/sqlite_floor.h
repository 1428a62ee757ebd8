// The floor of the journal benchmarks: a second connection to the journal's
// file with the journal's settings, running the journal's own statement
// texts (and, for writes, the plain steps UPSERT with no lease condition)
// through the SQLite C API, each prepared once and reused.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "journal/sqlite_journal.h"

namespace varn {

class SqliteFloor {
 public:
  explicit SqliteFloor(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_busy_timeout(db_, kSqliteBusyTimeoutMs);
    if (sqlite3_exec(db_, std::string(OPEN_PRAGMAS).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  ~SqliteFloor() { sqlite3_close_v2(db_); }
  SqliteFloor(const SqliteFloor&) = delete;
  SqliteFloor& operator=(const SqliteFloor&) = delete;

  sqlite3* db() const noexcept { return db_; }

  // The journal's statement, prepared once; the caller finalizes it.
  sqlite3_stmt* prepare(SqliteConnection::Statement statement) {
    return prepare(SqliteConnection::statement_text(statement));
  }
  sqlite3_stmt* prepare(std::string_view text) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
      std::abort();
    }
    return stmt;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A step written with no condition at all: the floor of a step write.
inline constexpr std::string_view kPlainUpsert =
    "INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(flow_id, seq) DO UPDATE SET step_key = "
    "excluded.step_key, kind = excluded.kind, attempt = excluded.attempt, outcome = excluded.outcome, payload = "
    "excluded.payload, error_class = excluded.error_class, ended_at = excluded.ended_at";

// Binds a step write's first ten parameters as the journal does for an effect step: a
// running record (attempt 0, no payload, no end) or a terminal ok record
// (attempt 1, the payload, the end).
inline void bind_effect_step(sqlite3_stmt* stmt, std::string_view flow, int64_t seq, std::string_view key,
                             bool terminal, std::span<const uint8_t> payload, int64_t started,
                             std::optional<int64_t> ended) {
  sqlite3_bind_text(stmt, 1, flow.data(), static_cast<int>(flow.size()), SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 2, seq);
  sqlite3_bind_text(stmt, 3, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 4, "effect", 6, SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 5, terminal ? 1 : 0);
  sqlite3_bind_text(stmt, 6, terminal ? "ok" : "running", -1, SQLITE_STATIC);
  if (terminal) {
    sqlite3_bind_blob(stmt, 7, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(stmt, 7);
  }
  sqlite3_bind_null(stmt, 8);
  sqlite3_bind_int64(stmt, 9, started);
  if (ended) {
    sqlite3_bind_int64(stmt, 10, *ended);
  } else {
    sqlite3_bind_null(stmt, 10);
  }
}

}  // namespace varn
