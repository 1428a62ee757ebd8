// The process's registry of shared PostgreSQL journals: which journal serves
// a connection string as written, and which serves a journal for given roles
// and connection security (the probe's pool key). Weak references: a journal
// closes when its last user lets go, and its entries go with the next lookup.
// A journal that lost its store is never given out again; the next caller
// opens a new one in its place.
#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "journal/postgres_journal.h"
#include "journal/postgres_probe.h"
#include "support/blocking.h"

namespace varn {

namespace {

// An entry's `opening` lets one caller at a time open what it stands for;
// the others wait and take the result.
struct SharedJournals {
  struct Slot {
    std::mutex opening;
    std::weak_ptr<PostgresJournal> journal;  // under SharedJournals::mutex
  };
  using Slots = std::map<std::string, std::shared_ptr<Slot>, std::less<>>;

  std::mutex mutex;
  Slots by_string;
  Slots by_pool;

  // The slot of `key`, made when missing; slots nobody uses and whose
  // journal has closed are dropped on the way.
  std::shared_ptr<Slot> slot(Slots& slots, std::string_view key) {
    std::lock_guard lock(mutex);
    for (Slots* each : {&by_string, &by_pool}) {
      std::erase_if(*each, [](const auto& entry) {
        return entry.second.use_count() == 1 && entry.second->journal.expired();
      });
    }
    auto found = slots.find(key);
    if (found == slots.end()) found = slots.emplace(std::string(key), std::make_shared<Slot>()).first;
    return found->second;
  }

  // The slot's journal while it serves its store.
  std::shared_ptr<PostgresJournal> journal(Slot& slot) {
    std::shared_ptr<PostgresJournal> journal;
    {
      std::lock_guard lock(mutex);
      journal = slot.journal.lock();
    }
    if (journal && journal->lost()) return nullptr;  // released outside the lock (it may close a pool)
    return journal;
  }

  void set(Slot& slot, const std::shared_ptr<PostgresJournal>& journal) {
    std::lock_guard lock(mutex);
    slot.journal = journal;
  }
};

// Replaced whole in a fork child: the parent's journals, and any lock a
// parent thread held here, stay behind (never released in the child).
SharedJournals* shared_journals = new SharedJournals;

void forget_shared_journals_in_child() noexcept { shared_journals = new SharedJournals; }

const int shared_journals_fork_handler = pthread_atfork(nullptr, nullptr, &forget_shared_journals_in_child);

// Takes a slot's opening lock, giving up what the thread must not wait
// holding (the interpreter lock) when it has to wait.
std::unique_lock<std::mutex> lock_opening(std::mutex& opening) {
  std::unique_lock lock(opening, std::try_to_lock);
  if (!lock.owns_lock()) {
    before_blocking();
    lock.lock();
  }
  return lock;
}

}  // namespace

JournalResult<std::shared_ptr<PostgresJournal>> PostgresJournal::open_shared(std::string_view connection_string) {
  (void)shared_journals_fork_handler;
  SharedJournals& shared = *shared_journals;
  auto by_string = shared.slot(shared.by_string, connection_string);
  if (auto open = shared.journal(*by_string)) return open;
  const auto string_opening = lock_opening(by_string->opening);
  if (auto open = shared.journal(*by_string)) return open;  // another caller opened it meanwhile

  auto probed = probe(connection_string);
  if (!probed) return std::unexpected(std::move(probed.error()));
  auto by_pool = shared.slot(shared.by_pool, probed->pool_key);
  const auto pool_opening = lock_opening(by_pool->opening);
  std::shared_ptr<PostgresJournal> journal = shared.journal(*by_pool);
  if (!journal) {
    auto opened = open_pool(std::move(*probed));
    if (!opened) return std::unexpected(std::move(opened.error()));
    journal = std::shared_ptr<PostgresJournal>(std::move(*opened));
    shared.set(*by_pool, journal);
  }
  // Adopted: the probe's connection closes as it goes.
  shared.set(*by_string, journal);
  return journal;
}

}  // namespace varn
