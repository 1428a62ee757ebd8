/*
 * Builds JournalErrors of four kinds through named constructors and renders each kind as a
 * readable message. Only Contract fills the column, and WorkerGone carries no detail.
 */
#include "journal/journal_error.h"

#include <ostream>
#include <utility>

namespace varn {

JournalError JournalError::storage(std::string message) {
  return JournalError(Kind::Storage, std::string(), std::move(message));
}

JournalError JournalError::worker_gone() { return JournalError(Kind::WorkerGone, std::string(), std::string()); }

JournalError JournalError::spawn(std::string os_message) {
  return JournalError(Kind::Spawn, std::string(), std::move(os_message));
}

JournalError JournalError::contract(std::string_view column, std::string value) {
  return JournalError(Kind::Contract, std::string(column), std::move(value));
}

std::string JournalError::message() const {
  switch (kind_) {
    case Kind::Storage:
      return "journal storage error: " + detail_;
    case Kind::WorkerGone:
      return "journal connection worker thread is no longer running";
    case Kind::Spawn:
      return "could not spawn a journal connection worker thread: " + detail_;
    case Kind::Contract:
      return "journal column `" + column_ + "` holds a value outside the schema contract: " + detail_;
  }
  // Reached only for a kind value outside the listed cases, which is then rendered like a storage
  // error.
  return "journal storage error: " + detail_;
}

// Lets test frameworks that look for PrintTo show a JournalError as its message.
void PrintTo(const JournalError& error, std::ostream* out) { *out << error.message(); }

}  // namespace varn
