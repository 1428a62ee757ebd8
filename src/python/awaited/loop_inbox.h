// The per-loop inbox: the scheduler of the call tasks made on one asyncio
// event loop, and the one way into that loop for work from other threads.
//
// Who resumes whom, on which thread:
// - On the loop's thread, inside one of the binding's callbacks (a LoopTurn
//   is open: execute_async, an effect task's done-callback, the call's
//   future's done-callback, the inbox's reader), a task that is woken is run
//   when the turn ends, on that thread, interpreter lock held. A call whose
//   attempts do not wait therefore never leaves the loop's thread.
// - A task woken from another thread (a timer fired by the shared run
//   time's timer thread, a flow lock handed over by a worker) is queued here
//   and the loop is woken through an eventfd, once per burst: the loop's
//   reader runs it. That is the one hand-off back to the loop.
// - Work of the shared run time's workers for the loop (an attempt of a flow
//   step to start, a call's outcome to hand over) comes in the same way.
// - Timers of the loop's tasks are the shared run time's, on its clock.
// - In a child forked while the loop ran, the inbox stays the parent's: the
//   child's loop never reads its eventfd nor runs what was queued for it.
// - Closing the loop (its close hook) closes the inbox: queued work is
//   dropped on the closing thread (lock held), queued tasks and tasks woken
//   later run on the shared run time's workers, and the effect tasks still
//   pending on the loop are let go, so their calls see the loop drop the
//   scheduled work and end.
//
// Thread safety: schedule, post, the timers and closed() from any thread;
// everything else on the loop's thread with the interpreter lock held.
#pragma once

#include "python/convert/py_ref.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "python/lifetime/worker_gil.h"
#include "runtime/scheduler.h"

namespace varn::python {

// Work queued for the loop by another thread. Run, or destroyed unrun when
// the loop closes, on the loop's thread with the interpreter lock held.
class LoopWork {
 public:
  virtual ~LoopWork() = default;
  virtual void run_on_loop() = 0;
};

// An effect task pending on the loop, listed by the inbox so that closing
// the loop can let it go (loop thread, lock held).
class PendingOnLoop {
 public:
  virtual ~PendingOnLoop() = default;
  // The loop closed: drop what waits for the task (the inbox unlisted it).
  virtual void loop_closed() = 0;

 private:
  friend class LoopInbox;
  PendingOnLoop* prev_ = nullptr;
  PendingOnLoop* next_ = nullptr;
  bool listed_ = false;
};

class LoopInbox final : public detail::Scheduler {
 public:
  LoopInbox() = default;
  ~LoopInbox() override;
  LoopInbox(const LoopInbox&) = delete;
  LoopInbox& operator=(const LoopInbox&) = delete;

  // --- Scheduler (any thread) ---
  const RuntimeClock& clock() const noexcept override;
  void schedule(std::shared_ptr<detail::TaskContext> task) override;
  void add_timer(detail::TimerEntry& entry) override;
  void remove_timer(detail::TimerEntry& entry) noexcept override;

  // Queues `work` (moved from only when queued) and wakes the loop. False
  // when the loop is closed. Any thread, with or without the lock.
  bool post(std::unique_ptr<LoopWork>& work);

  // Whether the calling thread is in a turn of this loop (so on the loop's
  // thread, holding the interpreter lock). Any thread.
  bool serving() const noexcept;
  bool closed() const noexcept { return closed_flag_.load(std::memory_order_acquire); }

  // --- loop thread, lock held ---
  void list(PendingOnLoop& pending) noexcept;
  void unlist(PendingOnLoop& pending) noexcept;
  // The reader: runs the queued work and tasks.
  void drain();
  // The loop closed (see the header).
  void close();

  // Set up by inbox_for: how the loop is woken.
  int fd = -1;

 private:
  friend class LoopTurn;

  void wake() noexcept;
  // Runs the tasks woken during the current turn (outermost turn's end).
  void run_woken_here() noexcept;

  const pid_t owner_ = ::getpid();  // the process whose loop reads the inbox
  std::mutex mutex_;
  std::vector<std::shared_ptr<detail::TaskContext>> tasks_;  // woken from other threads
  std::vector<std::unique_ptr<LoopWork>> work_;
  bool signaled_ = false;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};

  // Loop thread only.
  std::vector<std::shared_ptr<detail::TaskContext>> woken_here_;
  PendingOnLoop* pending_head_ = nullptr;
};

using InboxRef = std::shared_ptr<LoopInbox>;

// A turn of the loop in the binding's code: marks the calling thread as
// holding the interpreter lock and serving `inbox`; the outermost turn runs
// the tasks woken inside it when it ends.
class LoopTurn {
 public:
  explicit LoopTurn(LoopInbox& inbox) noexcept;
  ~LoopTurn();
  LoopTurn(const LoopTurn&) = delete;
  LoopTurn& operator=(const LoopTurn&) = delete;

 private:
  GilHeldScope holding_;
  LoopInbox* inbox_;
  LoopInbox* outer_;
};

// The inbox of `loop`, made on first use (an eventfd read by the loop, and
// the close hook). Null with the Python error set when the loop takes no
// reader or no attributes.
InboxRef inbox_for(PyObject* loop);

}  // namespace varn::python
