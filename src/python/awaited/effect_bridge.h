// The asynchronous effect bridge: one attempt of an awaited call is the
// effect called on its event loop's thread and the task of its awaitable.
//
// Who resumes whom, on which thread:
// - A call task running on the loop's thread (in a loop turn, interpreter
//   lock held) calls the effect at once: no thread is crossed. A call task
//   running on a worker (a flow step) posts the attempt to the loop's inbox
//   and the loop's reader calls the effect.
// - The effect is called in a copy of the context captured by execute_async;
//   its awaitable becomes a task on the loop, whose first step runs at once,
//   as an eager task's does (on the loops whose ready queue is known and
//   that make their tasks themselves; elsewhere, in the loop's next turn,
//   and the attempt's deadline counts from when that step starts). A
//   task done in that step gives its result there and then; one that waits
//   is kept referenced by the core until it is done (asyncio keeps only weak
//   references).
// - The task's done-callback reads the result on the loop's thread and sends
//   it through a one-shot channel, which wakes the call task on its own
//   scheduler: a loop task runs on at the end of that callback, a worker
//   task is queued on the workers.
// - A dropped attempt (per-attempt deadline, cancelled call) only drops its
//   end of the channel: the effect task runs to its end and its result is
//   read and discarded. Closing the loop lets pending effect tasks go: their
//   attempts fail as work the loop dropped.
#pragma once

#include "python/convert/py_ref.h"

#include <atomic>
#include <memory>

#include "engine/engine.h"
#include "python/awaited/loop_inbox.h"
#include "python/lifetime/worker_gil.h"

namespace varn::python {

// What the attempts of one call need on the loop.
struct EffectSource {
  GilRef effect;
  GilRef context;      // captured by execute_async; each attempt runs in a copy
  GilRef create_task;  // the loop's bound create_task
  GilRef loop;
  bool guarded;
  // The loop runs an effect task's first step at once: its ready queue is
  // the standard loop's and it makes its tasks itself (no task factory).
  bool eager_step;
};

// What an attempt's effect raised when it stopped the program
// (KeyboardInterrupt, SystemExit): written on the loop's thread before the
// attempt's channel is dropped, read by the call's task after.
struct AttemptInterrupt {
  std::atomic<bool> raised{false};
  GilRef exception;
};

class AsyncEffectBridge final : public Effect {
 public:
  AsyncEffectBridge(std::shared_ptr<const EffectSource> source, InboxRef inbox) noexcept
      : source_(std::move(source)), inbox_(std::move(inbox)) {}

  // Throws Interrupted when the effect raised KeyboardInterrupt or
  // SystemExit; take_interrupt() then gives that exception.
  Task<AttemptResult> run_attempt(uint32_t attempt) override;
  GilRef take_interrupt() noexcept { return std::move(interrupt_); }

  LoopInbox& inbox() const noexcept { return *inbox_; }

 private:
  std::shared_ptr<const EffectSource> source_;
  InboxRef inbox_;
  GilRef interrupt_;
};

}  // namespace varn::python
