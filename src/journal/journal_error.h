// JournalError: the error value of every journal operation, whichever backend
// serves it. Callers never branch on the kind; they show the error's text or
// drop it. Cheap to copy; carries only texts.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace varn {

class JournalError {
 public:
  enum class Kind : uint8_t {
    // The storage library failed (SQLite, or the PostgreSQL client).
    Storage,
    // A PostgreSQL worker thread ended before it could serve the operation.
    WorkerGone,
    // A PostgreSQL worker thread could not be started.
    Spawn,
    // A value read from the store (or a seq to be stored) lies outside the
    // schema's value sets.
    Contract,
  };

  // "journal storage error: {message}"; `message` is the library's own.
  static JournalError storage(std::string message);
  // "journal connection worker thread is no longer running"
  static JournalError worker_gone();
  // "could not spawn a journal connection worker thread: {message}"
  static JournalError spawn(std::string os_message);
  // "journal column `{column}` holds a value outside the schema contract: {value}"
  static JournalError contract(std::string_view column, std::string value);

  Kind kind() const noexcept { return kind_; }
  // The storage library's or operating system's message, or a contract
  // error's value text; empty for WorkerGone.
  const std::string& detail() const noexcept { return detail_; }
  // The column of a contract error ("flows.status", "steps.kind",
  // "steps.outcome", "steps.attempt", "steps.error_class" or "seq"); empty
  // for the other kinds.
  const std::string& column() const noexcept { return column_; }

  // The error's full text as users see it.
  std::string message() const;

  friend bool operator==(const JournalError&, const JournalError&) = default;

 private:
  JournalError(Kind kind, std::string column, std::string detail)
      : kind_(kind), column_(std::move(column)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string column_;
  std::string detail_;
};

// Prints the error's text (GoogleTest picks this up for failure messages).
void PrintTo(const JournalError& error, std::ostream* out);

// The result of a journal operation.
template <typename T>
using JournalResult = std::expected<T, JournalError>;

}  // namespace varn
