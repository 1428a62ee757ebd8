#include "journal/sqlite_write_turns.h"

#include <pthread.h>

#include <map>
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
  lock.unlock();
  before_blocking();
  lock.lock();
  waiter.signal.wait(lock, [&] { return waiter.granted; });
  return Turn(this);
}

void SqliteWriteTurns::hand_on() noexcept {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    taken_ = false;
    return;
  }
  // Handed straight to the first in line: no later arrival overtakes it.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->signal.notify_one();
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
