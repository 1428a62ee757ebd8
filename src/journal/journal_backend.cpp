/*
 * Turns a policy's journal text into an SQLite file or PostgreSQL location, compares locations,
 * and opens the journal there. File locations compare through path_elements; connection strings
 * compare byte for byte. open_journal takes the process's shared PostgreSQL journal, or creates a
 * file's parent directories before opening SQLite. Every failure becomes E040 with a hint on how
 * to recover.
 */
#include "journal/journal_backend.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "journal/postgres_journal.h"
#include "journal/sqlite_journal.h"
#include "support/private_files.h"

namespace varn {

namespace {

constexpr std::string_view kFilePrefix = "file:";

// The path's elements without empty and "." ones; a leading root stays.
std::vector<std::string> path_elements(const std::filesystem::path& path) {
  std::vector<std::string> elements;
  for (const auto& element : path) {
    const std::string& text = element.native();
    // Skipping empty and "." elements makes "a/./b" and "a/b/" equal to "a/b"; ".." is kept, since
    // resolving it would need the file system.
    if (text.empty() || text == ".") continue;
    elements.push_back(text);
  }
  return elements;
}

std::string sqlite_failure(const std::filesystem::path& path, std::string_view error) {
  return fmt::format(
      "could not open the policy-selected journal at {}: {}. Check the path and directory permissions, or drop the "
      "`journal` key to use the default .varn/journal.db.",
      path.string(), error);
}

std::string postgres_failure(std::string_view connection_string, std::string_view error) {
  return fmt::format(
      "could not open the policy-selected journal at {}: {}. Check the connection string, that the server is "
      "reachable, and that the connecting role can create tables, or drop the `journal` key to use the default "
      ".varn/journal.db.",
      redact_connection_string(connection_string), error);
}

}  // namespace

bool operator==(const JournalLocation& a, const JournalLocation& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == JournalLocation::Kind::postgres) return a.connection_string_ == b.connection_string_;
  return path_elements(a.path_) == path_elements(b.path_);
}

JournalLocation resolve_journal_location(std::string_view text) {
  if (text.size() > 4 && text.starts_with(kFilePrefix)) {
    std::filesystem::path path(text.substr(kFilePrefix.size()));
    if (path.is_relative()) {
      std::error_code error;
      const std::filesystem::path current = std::filesystem::current_path(error);
      // When the current directory cannot be read, the path is kept relative rather than failing.
      if (!error) path = current / path;
    }
    return JournalLocation::sqlite_file(std::move(path));
  }
  return JournalLocation::postgres(std::string(text));
}

std::expected<std::shared_ptr<Journal>, VarnError> open_journal(const JournalLocation& location) {
  if (location.kind() == JournalLocation::Kind::postgres) {
    // The process's one journal on that database, whoever opened it first.
    auto opened = PostgresJournal::open_shared(location.connection_string());
    if (!opened) {
      // The message carries the connection string only through redact_connection_string, inside
      // postgres_failure.
      return std::unexpected(
          VarnError{ErrorCode::E040, postgres_failure(location.connection_string(), opened.error().message())});
    }
    // The backend's pointer is converted to the shared Journal interface the callers hold.
    return std::shared_ptr<Journal>(std::move(*opened));
  }
  const std::filesystem::path& path = location.path();
  // A bare file name has no parent path, so no directory is created for it.
  if (path.has_parent_path() && !path.parent_path().empty()) {
    const std::error_code error = create_private_directories(path.parent_path());
    // A directory that cannot be created stops before any open, with the same message shape as an
    // open failure.
    if (error) return std::unexpected(VarnError{ErrorCode::E040, sqlite_failure(path, error.message())});
  }
  auto opened = SqliteJournal::open(path);
  if (!opened) return std::unexpected(VarnError{ErrorCode::E040, sqlite_failure(path, opened.error().message())});
  return std::shared_ptr<Journal>(std::move(*opened));
}

}  // namespace varn
