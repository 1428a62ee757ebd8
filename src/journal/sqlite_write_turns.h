// SqliteWriteTurns: the order in which the writers of this process write one
// SQLite file. SQLite lets one connection write a file at a time;
// connections of one process that meet that lock would each sleep in
// SQLite's busy handler, waking on its back-off schedule, so the more
// writers, the more of the time the file stands idle between them. Instead,
// every write statement of a journal of this process is queued here, first
// come first served, and only the writer whose turn it is asks SQLite for
// the lock: it meets the busy wait only when a connection of another process
// holds it.
//
//   auto turns = SqliteWriteTurns::for_file("sqlite:2049:1234");
//   auto changed = turns->run([&] { return ...run the write statement...; });
//
// The writer whose turn it is runs, after its own write, the writes queued
// behind it, each on its own writer's connection and in their order (up to
// kBatch of them), then hands the turn to the next in line: a write follows
// the one before it without a sleeping thread having to wake in between. A
// queued writer keeps its connection's mutex while it waits, so its
// connection is used by one thread at a time whichever thread runs its
// write; it gets the write's result (or its exception) back on its own
// thread.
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
// One object per file (its device and inode) and process, shared by the
// journals open on it; a fork child starts with none of its parent's (a
// parent's thread may have held a turn when it forked).
//
// Thread safety: all operations from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

struct sqlite3;

namespace varn {

class SqliteWriteTurns {
 public:
  // The shared turns of the file with this identity (a journal's store id).
  static std::shared_ptr<SqliteWriteTurns> for_file(std::string_view file_id);

  SqliteWriteTurns() = default;
  SqliteWriteTurns(const SqliteWriteTurns&) = delete;
  SqliteWriteTurns& operator=(const SqliteWriteTurns&) = delete;

  // Writes run by one turn after its own, before it is handed on.
  static constexpr int kBatch = 16;
  // Frames a log grows by between two checkpoints (SQLite's own threshold).
  static constexpr int kCheckpointFrames = 1000;

  // Runs `write` once every writer that came before has written, on this
  // thread or on the thread whose turn it is then, and gives its result;
  // an exception it throws is thrown here. Calls the thread's blocking hook
  // before it waits. `write` must touch only what the caller keeps to
  // itself until this returns (its connection, under the mutex it holds).
  template <typename Write>
  std::invoke_result_t<Write&> run(Write&& write) {
    std::optional<std::invoke_result_t<Write&>> result;
    auto call = [&] { result.emplace(write()); };
    Job job(&call_of<decltype(call)>, &call);
    submit(job);
    if (job.failure) std::rethrow_exception(job.failure);
    return std::move(*result);
  }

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
  // A write in line. Its writer waits on `signal` under `lock`, its own
  // (not mutex_, which every writer takes to join the line); `state`
  // changes under `lock`. The signal is given after `lock` is let go (so the
  // woken writer does not at once wait for it again), and `released` says
  // when the job is no longer touched: its writer waits for that before it
  // lets the job go.
  struct Job {
    enum class State : uint8_t { waiting, granted, done };
    Job(void (*call)(void*), void* context) noexcept : call(call), context(context) {}
    void (*call)(void*);
    void* context;
    std::exception_ptr failure;
    std::mutex lock;
    std::condition_variable signal;
    State state = State::waiting;
    std::atomic<bool> released{false};
  };

  // Tells `job`'s writer it is done or has the turn; the job is not touched
  // after.
  static void tell(Job& job, Job::State state) noexcept;

  template <typename Call>
  static void call_of(void* context) {
    (*static_cast<Call*>(context))();
  }

  // Queues `job` and returns once it ran.
  void submit(Job& job);
  // With the turn: runs `own`, then up to kBatch queued jobs, then hands on.
  void combine(Job& own);
  static void run_job(Job& job);

  mutable std::mutex mutex_;
  bool taken_ = false;
  std::deque<Job*> queue_;
  // The log's length at the last commit and where the next checkpoint is
  // due; read and written in a writer's turn (atomic only so that a
  // connection outside the turns could never race on them).
  std::atomic<int> log_frames_{0};
  std::atomic<int> checkpoint_at_{kCheckpointFrames};
  std::atomic<uint64_t> checkpoints_{0};
};

}  // namespace varn
