#include "journal/sqlite_write_turns.h"

#include <pthread.h>
#include <sqlite3.h>

#include <cxxabi.h>

#include <map>
#include <thread>
#include <string>

#include "support/blocking.h"
#include "support/internal_error.h"

namespace varn {

namespace {

// Files by identity; entries die with the last journal of their file.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<SqliteWriteTurns>, std::less<>> files;
};

// Replaced whole in a fork child: a turn a parent's thread held there is
// never handed on in the child. Never destroyed: a journal may be opened
// while the process exits. Made on first use, not at start-up: a journal
// may be opened by another file's start-up code, before this one's.
Registry*& registry() {
  static Registry* files = new Registry;
  return files;
}

void forget_turns_in_child() noexcept { registry() = new Registry; }

}  // namespace

std::shared_ptr<SqliteWriteTurns> SqliteWriteTurns::for_file(std::string_view file_id) {
  static const int fork_handler = pthread_atfork(nullptr, nullptr, &forget_turns_in_child);
  (void)fork_handler;
  Registry& files = *registry();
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

void SqliteWriteTurns::submit(Job& job) {
  std::unique_lock lock(mutex_);
  if (!taken_) {
    taken_ = true;
    lock.unlock();
    combine(job);
    return;
  }
  queue_.push_back(&job);
  lock.unlock();
  before_blocking();
  Job::State state = Job::State::waiting;
  {
    std::unique_lock own(job.lock);
    job.signal.wait(own, [&] { return job.state != Job::State::waiting; });
    state = job.state;
  }
  // The teller is between its last two steps at most.
  while (!job.released.load(std::memory_order_acquire)) std::this_thread::yield();
  if (state == Job::State::granted) combine(job);
}

void SqliteWriteTurns::tell(Job& job, Job::State state) noexcept {
  {
    std::lock_guard own(job.lock);
    job.state = state;
  }
  job.signal.notify_one();
  job.released.store(true, std::memory_order_release);
}

void SqliteWriteTurns::run_job(Job& job) {
  try {
    job.call(job.context);
  } catch (abi::__forced_unwind&) {
    // The thread is going (cancelled inside the write): its writer learns
    // of it as a failure, and the unwind goes on.
    job.failure = std::make_exception_ptr(InternalError("journal write abandoned by a cancelled thread"));
    throw;
  } catch (...) {
    job.failure = std::current_exception();
  }
}

void SqliteWriteTurns::combine(Job& own) {
  // A thread unwound out of a write (a forced unwind) still lets go of what
  // it holds: the job it ran is over, and the turn goes to the next in line.
  Job* running = nullptr;
  struct Release {
    SqliteWriteTurns& turns;
    Job*& running;
    bool done = false;
    ~Release() {
      if (done) return;
      std::lock_guard lock(turns.mutex_);
      if (running != nullptr) tell(*running, Job::State::done);
      if (turns.queue_.empty()) {
        turns.taken_ = false;
        return;
      }
      Job* next = turns.queue_.front();
      turns.queue_.pop_front();
      tell(*next, Job::State::granted);
    }
  } release{*this, running};
  run_job(own);
  for (int ran = 0;; ++ran) {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) {
      taken_ = false;
      release.done = true;
      return;
    }
    Job* next = queue_.front();
    queue_.pop_front();
    if (ran == kBatch) {
      // Its writer runs it and what follows: this thread has its own
      // result waiting.
      lock.unlock();
      release.done = true;
      tell(*next, Job::State::granted);
      return;
    }
    running = next;
    lock.unlock();
    run_job(*next);
    running = nullptr;
    tell(*next, Job::State::done);
  }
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
