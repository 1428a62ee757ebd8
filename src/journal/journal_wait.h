// How long a journal operation started on the calling thread may wait on its
// store before it fails with a storage error. A store that stops answering
// (a PostgreSQL server frozen or cut off without a reset) must not hold a
// flow's step past the flow's lease: by then another process may have taken
// the flow over. The flow layer sets the limit to its lease around its
// journal calls; elsewhere the default holds. The PostgreSQL journal honours
// it, for the wait in its queue, the connect and the statement together; the
// SQLite journal's waits are its fixed busy timeout.
//
// Per thread; a JournalWaitLimit scope is opened and closed on one thread and
// must not span a suspension of a task (which may resume on another thread).
#pragma once

#include <chrono>

#include "journal/journal_clock.h"

namespace varn {

// The default: the default flow lease.
inline constexpr std::chrono::milliseconds kDefaultJournalWait{30'000};
// No limit is shorter than this, so a tiny lease still lets a healthy store
// answer.
inline constexpr std::chrono::milliseconds kMinJournalWait{1'000};

namespace detail {
inline thread_local std::chrono::milliseconds t_journal_wait = kDefaultJournalWait;
}

// The calling thread's current limit.
inline std::chrono::milliseconds journal_wait_limit() noexcept { return detail::t_journal_wait; }

// Sets the calling thread's limit to `lease` (at least kMinJournalWait) until
// the scope ends.
class JournalWaitLimit {
 public:
  explicit JournalWaitLimit(Ttl lease) noexcept : outer_(detail::t_journal_wait) {
    const int64_t ms = ttl_to_ms(lease);
    detail::t_journal_wait = ms < kMinJournalWait.count() ? kMinJournalWait : std::chrono::milliseconds(ms);
  }
  ~JournalWaitLimit() { detail::t_journal_wait = outer_; }
  JournalWaitLimit(const JournalWaitLimit&) = delete;
  JournalWaitLimit& operator=(const JournalWaitLimit&) = delete;

 private:
  std::chrono::milliseconds outer_;
};

}  // namespace varn
