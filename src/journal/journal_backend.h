// Journal locations and opening: where a policy's `journal` value points (an
// SQLite file or a PostgreSQL database) and how the engine opens the journal
// there. Failures come back as VARN-E040 with a message that tells the user
// how to recover; a PostgreSQL location appears in messages only redacted.
//
// Pure functions apart from reading the current directory (resolve) and
// opening the journal (open_journal); thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/connection_text.h"
#include "journal/journal.h"
#include "records/error_code.h"

namespace varn {

class JournalLocation {
 public:
  enum class Kind : uint8_t { sqlite_file, postgres };

  static JournalLocation sqlite_file(std::filesystem::path path) {
    return JournalLocation(Kind::sqlite_file, std::move(path), std::string());
  }
  static JournalLocation postgres(std::string connection_string) {
    return JournalLocation(Kind::postgres, std::filesystem::path(), std::move(connection_string));
  }

  Kind kind() const noexcept { return kind_; }
  // The file of an SQLite location.
  const std::filesystem::path& path() const noexcept { return path_; }
  // The connection string of a PostgreSQL location, exactly as written.
  const std::string& connection_string() const noexcept { return connection_string_; }

  // Same kind and the same file (paths equal element by element, empty and
  // "." elements skipped, ".." kept, letter case significant; the file
  // system is not asked) or the same connection string byte for byte.
  friend bool operator==(const JournalLocation& a, const JournalLocation& b);

 private:
  JournalLocation(Kind kind, std::filesystem::path path, std::string connection_string)
      : kind_(kind), path_(std::move(path)), connection_string_(std::move(connection_string)) {}

  Kind kind_;
  std::filesystem::path path_;
  std::string connection_string_;
};

// "file:" (exactly, lower case) and at least one more byte name an SQLite
// file, a relative path joined to the current directory (kept relative when
// that cannot be read); every other text is a PostgreSQL connection string.
JournalLocation resolve_journal_location(std::string_view text);

// Opens the journal at `location`: for a file, its parent directories are
// created first (each open is a connection of its own); a PostgreSQL
// database gives the process's shared journal there (PostgresJournal::
// open_shared). Failures are VARN-E040 naming the file path or the redacted
// connection string, and the journal error's text.
std::expected<std::shared_ptr<Journal>, VarnError> open_journal(const JournalLocation& location);

}  // namespace varn
