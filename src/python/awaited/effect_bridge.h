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
// - A flow step's call that is cancelled is the exception: its effect tasks
//   are cancelled too, and each keeps the step's hold on the flow until it is
//   done, so the flow's next step never runs beside them (as asyncio's
//   wait_for awaits what it cancels). A cancelled call starts no attempt.
// - A child forked by the effect of a call whose task runs on the workers
//   (a flow step) never wakes that task: it stays the parent's, which goes on
//   and records the step. The child's awaitable fails with VARN-E040.
#pragma once

#include "python/convert/py_ref.h"

#include <sys/types.h>

#include <atomic>
#include <exception>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "python/awaited/loop_inbox.h"
#include "python/lifetime/worker_gil.h"

namespace varn::python {

class PendingEffect;

// What the attempts of one call need on the loop.
struct EffectSource {
  GilRef effect;
  GilRef context;      // captured by execute_async; each attempt runs in a copy
  GilRef create_task;  // the loop's bound create_task
  GilRef loop;
  GilRef future;       // the call's awaitable
  bool guarded;
  // The loop runs an effect task's first step at once: its ready queue is
  // the standard loop's and it makes its tasks itself (no task factory).
  bool eager_step;
  // The call's task runs on the shared run time's workers; it began in
  // process `begun_in` (set only then: nothing else looks).
  bool on_workers;
  pid_t begun_in;

  // Loop thread, lock held: the call's future was cancelled; the effect
  // tasks of its attempts pending on the loop.
  mutable bool cancelled = false;
  mutable std::vector<PendingEffect*> pending;
};

// The call's future was cancelled (loop thread, lock held): no attempt of
// the call starts any more, and the effect tasks of a flow step's attempts
// are cancelled, each keeping the step's hold until it is done.
void cancel_call_effects(const EffectSource& source);

// What ended an attempt other than its effect's answer, written on the
// loop's thread before the attempt's channel is dropped, read by the call's
// task after: the effect stopped the program (KeyboardInterrupt,
// SystemExit: `raised`, with the exception), or the attempt's call was
// cancelled (`cancelled`: what its effect task gives is not its answer).
struct AttemptInterrupt {
  std::atomic<bool> raised{false};
  std::atomic<bool> cancelled{false};
  GilRef exception;
};

// Thrown by an attempt whose call was cancelled: the call's task ends there,
// as a cancelled task ends at its next wait, and its flow step records
// nothing of the attempt (the step stays `running` and gives its number
// back). Only a call that is being cancelled sees it.
class CallCancelled final : public std::exception {
 public:
  const char* what() const noexcept override { return "awaited call cancelled"; }
};

class AsyncEffectBridge final : public Effect {
 public:
  AsyncEffectBridge(std::shared_ptr<const EffectSource> source, InboxRef inbox) noexcept
      : source_(std::move(source)), inbox_(std::move(inbox)) {}

  // Throws Interrupted when the effect raised KeyboardInterrupt or
  // SystemExit; take_interrupt() then gives that exception.
  Task<AttemptResult> run_attempt(uint32_t attempt) override;
  GilRef take_interrupt() noexcept { return std::move(interrupt_); }

  // The call is a flow step: `hold` keeps the flow's slot for it. Set before
  // its first attempt; an attempt cancelled with the call keeps the hold
  // alive until its effect task is done.
  void hold_step(std::weak_ptr<void> hold) noexcept { step_hold_ = std::move(hold); }

  LoopInbox& inbox() const noexcept { return *inbox_; }
  const InboxRef& inbox_ref() const noexcept { return inbox_; }
  const std::shared_ptr<const EffectSource>& source() const noexcept { return source_; }

 private:
  std::shared_ptr<const EffectSource> source_;
  InboxRef inbox_;
  GilRef interrupt_;
  std::weak_ptr<void> step_hold_;
};

}  // namespace varn::python
