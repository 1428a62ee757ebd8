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
// Thread safety: all operations from any thread. A Turn is released on the
// thread that took it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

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

  // Writers waiting behind the one whose turn it is.
  std::size_t waiting() const;
  // Whether some writer has its turn now.
  bool taken() const;

 private:
  struct Waiter {
    std::condition_variable signal;
    bool granted = false;
  };

  void hand_on() noexcept;

  mutable std::mutex mutex_;
  bool taken_ = false;
  std::deque<Waiter*> queue_;
};

}  // namespace varn
