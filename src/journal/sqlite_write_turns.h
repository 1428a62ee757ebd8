// SqliteWriteTurns: the order in which the writers of this process take one
// SQLite file's write lock. SQLite lets one connection write a file at a
// time; connections of one process that meet that lock would each sleep in
// SQLite's busy handler, waking on its back-off schedule, so the more
// writers, the more of the time the file stands idle between them. Instead,
// every write statement of a journal of this process waits for its turn
// here first, first come first served, and only the writer whose turn it is
// asks SQLite for the lock: it meets the busy wait only when a connection of
// another process holds it.
//
//   auto turns = SqliteWriteTurns::for_file("sqlite:2049:1234");
//   { auto turn = turns->take();  ...run the write statement... }
//
// One object per file (its device and inode) and process, shared by the
// journals open on it; a fork child starts with none of its parent's (a
// parent's thread may have held a turn when it forked).
//
// It also paces the checkpoints of those journals' connections (`after_commit`
// is their WAL hook, in place of SQLite's auto-checkpoint). SQLite's own hook
// checkpoints after every commit once the log holds 1000 frames, and only a
// log copied whole can restart; while the process's other connections keep
// reading, it seldom is, so every commit would copy its own few frames and
// sync the log and the file twice. Here a commit checkpoints only once the
// log has grown by kCheckpointFrames since the last checkpoint (or since it
// restarted): a sync per that many frames however busy the file is. The
// checkpoint runs in the committing writer's turn, so no writer of this
// process lengthens the log meanwhile and it can be copied whole.
//
// The first writer in line is told it is next as soon as it is: it watches
// for its turn awake (for up to kWatchAwake, yielding the processor), so the
// hand-off costs no wake-up of a sleeping thread while the file stands idle;
// the rest sleep until they are next.
//
// Thread safety: all operations from any thread. A Turn is released on the
// thread that took it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

struct sqlite3;

namespace varn {

class SqliteWriteTurns {
 public:
  // The shared turns of the file with this identity (a journal's store id).
  static std::shared_ptr<SqliteWriteTurns> for_file(std::string_view file_id);

  SqliteWriteTurns() = default;
  SqliteWriteTurns(const SqliteWriteTurns&) = delete;
  SqliteWriteTurns& operator=(const SqliteWriteTurns&) = delete;

  // A held turn; handing it on (destruction) wakes the next writer only.
  class Turn {
   public:
    explicit Turn(SqliteWriteTurns* turns) noexcept : turns_(turns) {}
    Turn(Turn&& other) noexcept : turns_(other.turns_) { other.turns_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      if (turns_ != nullptr) turns_->hand_on();
    }

   private:
    SqliteWriteTurns* turns_;
  };

  // Waits (calling the thread's blocking hook first) until every writer that
  // asked before has had its turn.
  Turn take();

  // Frames a log grows by between two checkpoints (SQLite's own threshold).
  static constexpr int kCheckpointFrames = 1000;

  // The WAL hook of a journal connection on this file (`turns` is this
  // object; it must outlive the connection): after each commit, in the
  // writer's turn, a passive checkpoint when the log has grown by
  // kCheckpointFrames since the last one. Always SQLITE_OK: a checkpoint
  // that cannot finish is the next one's to complete, never the commit's
  // failure.
  static int after_commit(void* turns, sqlite3* db, const char* schema, int log_frames) noexcept;

  // Checkpoints run through after_commit so far (a test's view).
  uint64_t checkpoints() const noexcept { return checkpoints_.load(std::memory_order_relaxed); }

  // Writers waiting behind the one whose turn it is.
  std::size_t waiting() const;
  // Whether some writer has its turn now.
  bool taken() const;

 private:
  // A writer in line. Its state changes under mutex_; only kGranted is
  // also read without it (by the next in line while it watches awake).
  struct Waiter {
    static constexpr int kWaiting = 0;
    static constexpr int kNext = 1;
    static constexpr int kGranted = 2;
    std::condition_variable signal;
    std::atomic<int> state{kWaiting};
  };

  // How long the next in line watches awake for its turn before it sleeps.
  static constexpr std::chrono::microseconds kWatchAwake{2000};

  void hand_on() noexcept;

  mutable std::mutex mutex_;
  bool taken_ = false;
  std::deque<Waiter*> queue_;
  // The log's length at the last commit and where the next checkpoint is
  // due; read and written in a writer's turn (atomic only so that a
  // connection outside the turns could never race on them).
  std::atomic<int> log_frames_{0};
  std::atomic<int> checkpoint_at_{kCheckpointFrames};
  std::atomic<uint64_t> checkpoints_{0};
};

}  // namespace varn
