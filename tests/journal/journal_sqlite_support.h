// Helpers for the SQLite journal tests: a second, plain SQLite connection to
// the journal file that plays the foreign reader or writer (the front end's
// trace command, another tool, a hand edit), and small record builders.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "journal/sqlite_journal.h"

namespace varn::testing {

class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK) ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db);
    sqlite3_busy_timeout(db, 5000);
  }

  sqlite3* get() const { return db_.get(); }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
    }
    sqlite3_free(message);
  }

  // Every row of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_.get());
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // The one value of a one-row, one-column query.
  std::string value(const std::string& sql) {
    auto all = rows(sql);
    if (all.size() != 1 || all[0].size() != 1) {
      ADD_FAILURE() << sql << " gave " << all.size() << " rows";
      return "";
    }
    return all[0][0];
  }

  int64_t count(const std::string& sql) { return std::stoll(value(sql)); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

inline std::shared_ptr<Journal> open_journal_or_fail(const std::filesystem::path& path) {
  auto opened = SqliteJournal::open(path);
  if (!opened) {
    ADD_FAILURE() << "open " << path << ": " << opened.error().message();
    return nullptr;
  }
  return std::shared_ptr<Journal>(std::move(*opened));
}

// The error of a result that must have failed (a success is a test failure,
// not undefined behaviour).
template <typename T>
JournalError error_of(const JournalResult<T>& result) {
  if (result.has_value()) {
    ADD_FAILURE() << "expected a journal error, got success";
    return JournalError::storage("<operation succeeded>");
  }
  return result.error();
}

inline NewFlow new_flow(const std::string& flow_id, const std::string& entrypoint = "py:app:main") {
  return NewFlow{.flow_id = flow_id, .entrypoint = entrypoint, .args_hash = "args", .code_hash = "code"};
}

inline StepRecord running_step(int64_t started_at) {
  return StepRecord{.kind = StepKind::effect,
                    .attempt = 0,
                    .outcome = StepOutcome::running,
                    .payload = std::nullopt,
                    .error_class = std::nullopt,
                    .started_at = started_at,
                    .ended_at = std::nullopt};
}

// A lease taken afresh (no earlier generation superseded): true when granted.
inline bool leased(Journal& journal, std::string_view flow_id, std::string_view holder, Ttl ttl) {
  auto taken = journal.take_lease(flow_id, holder, ttl, std::nullopt);
  EXPECT_TRUE(taken.has_value()) << (taken ? "" : taken.error().message());
  return taken && taken->has_value();
}

// A step put into the journal the only way it takes one, under a lease:
// taken for a writer of the test's own (the flow must be running and its
// lease free), the step written over whatever is there, and the flow left
// running and unleased again. The journal's answer when it refuses.
inline JournalResult<void> put_step(Journal& journal, std::string_view flow_id, uint64_t seq,
                                    std::string_view step_key, const StepRecord& step) {
  auto taken = journal.take_lease(flow_id, "test-writer", Ttl::from_ms(600'000), std::nullopt);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!*taken) return std::unexpected(JournalError::storage("the test's writer could not lease the flow"));
  const LeaseFence fence{"test-writer", **taken};
  auto written = journal.record_step_fenced(flow_id, seq, step_key, step, fence, true);
  auto released = journal.complete_flow_held(flow_id, FlowStatus::running, fence);
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written != FencedWrite::written) return std::unexpected(JournalError::storage("the fenced write was refused"));
  if (!released) return std::unexpected(std::move(released.error()));
  return {};
}

// A step put into the journal under a lease the test knows (a handle's),
// over whatever is there.
inline JournalResult<void> put_step(Journal& journal, std::string_view flow_id, uint64_t seq,
                                    std::string_view step_key, const StepRecord& step, const LeaseFence& fence) {
  auto written = journal.record_step_fenced(flow_id, seq, step_key, step, fence, true);
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written != FencedWrite::written) return std::unexpected(JournalError::storage("the fenced write was refused"));
  return {};
}

inline StepRecord ok_step(int64_t started_at, JournalBytes payload) {
  return StepRecord{.kind = StepKind::effect,
                    .attempt = 1,
                    .outcome = StepOutcome::ok,
                    .payload = std::move(payload),
                    .error_class = std::nullopt,
                    .started_at = started_at,
                    .ended_at = started_at + 5};
}

}  // namespace varn::testing
