#include "journal/sqlite_write_turns.h"

#include <pthread.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <thread>
#include <string>

#include "support/blocking.h"

namespace varn {

namespace {

// Files by identity; entries die with the last journal of their file.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<SqliteWriteTurns>, std::less<>> files;
};

// Replaced whole in a fork child: a turn a parent's thread held there is
// never handed on in the child. Never destroyed: a journal may be opened
// while the process exits.
Registry* registry = new Registry;

void forget_turns_in_child() noexcept { registry = new Registry; }

const int turns_fork_handler = pthread_atfork(nullptr, nullptr, &forget_turns_in_child);

}  // namespace

std::shared_ptr<SqliteWriteTurns> SqliteWriteTurns::for_file(std::string_view file_id) {
  (void)turns_fork_handler;
  Registry& files = *registry;
  std::lock_guard lock(files.mutex);
  auto found = files.files.find(file_id);
  if (found != files.files.end()) {
    if (auto turns = found->second.lock()) return turns;
    files.files.erase(found);
  }
  // Files no journal holds any more go as new ones come.
  std::erase_if(files.files, [](const auto& entry) { return entry.second.expired(); });
  auto turns = std::make_shared<SqliteWriteTurns>();
  files.files.emplace(std::string(file_id), turns);
  return turns;
}

SqliteWriteTurns::Turn SqliteWriteTurns::take() {
  std::unique_lock lock(mutex_);
  if (!taken_) {
    taken_ = true;
    return Turn(this);
  }
  Waiter waiter;
  queue_.push_back(&waiter);
  // First in line: next already, while the holder writes.
  if (queue_.size() == 1) waiter.state.store(Waiter::kNext, std::memory_order_relaxed);
  lock.unlock();
  before_blocking();
  lock.lock();
  for (;;) {
    waiter.signal.wait(lock, [&] { return waiter.state.load(std::memory_order_relaxed) != Waiter::kWaiting; });
    if (waiter.state.load(std::memory_order_relaxed) == Waiter::kGranted) return Turn(this);
    // Next in line: the turn comes when the holder's one statement ends,
    // sooner than a sleeping thread would wake and be scheduled, so watch
    // for it awake for a while (giving way to other threads) and only then
    // sleep until it comes.
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kWatchAwake;
    while (waiter.state.load(std::memory_order_acquire) != Waiter::kGranted &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    // Granted while awake: hand_on stores kGranted as its last touch of
    // the waiter, so it may go at once.
    if (waiter.state.load(std::memory_order_acquire) == Waiter::kGranted) return Turn(this);
    lock.lock();
    waiter.signal.wait(lock, [&] { return waiter.state.load(std::memory_order_relaxed) == Waiter::kGranted; });
    return Turn(this);
  }
}

void SqliteWriteTurns::hand_on() noexcept {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    taken_ = false;
    return;
  }
  // Handed straight to the first in line: no later arrival overtakes it.
  Waiter* granted = queue_.front();
  queue_.pop_front();
  // The one behind it is told it is next now, while it still has a whole
  // statement's time to wake.
  if (!queue_.empty()) {
    Waiter* next = queue_.front();
    next->state.store(Waiter::kNext, std::memory_order_relaxed);
    next->signal.notify_one();
  }
  granted->signal.notify_one();
  granted->state.store(Waiter::kGranted, std::memory_order_release);
}

int SqliteWriteTurns::after_commit(void* turns, sqlite3* db, const char* schema, int log_frames) noexcept {
  auto& self = *static_cast<SqliteWriteTurns*>(turns);
  // A log shorter than at the last commit restarted (here or in another
  // process): it is due again at the threshold.
  if (log_frames < self.log_frames_.load(std::memory_order_relaxed)) {
    self.checkpoint_at_.store(kCheckpointFrames, std::memory_order_relaxed);
  }
  self.log_frames_.store(log_frames, std::memory_order_relaxed);
  if (log_frames < self.checkpoint_at_.load(std::memory_order_relaxed)) return SQLITE_OK;
  self.checkpoint_at_.store(log_frames + kCheckpointFrames, std::memory_order_relaxed);
  self.checkpoints_.fetch_add(1, std::memory_order_relaxed);
  // Passive: it waits for no reader or writer, so the turn is held no
  // longer than the copy and its syncs take.
  sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

std::size_t SqliteWriteTurns::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool SqliteWriteTurns::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

}  // namespace varn
