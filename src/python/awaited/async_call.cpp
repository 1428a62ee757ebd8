#include "python/awaited/async_call.h"

#include <unistd.h>

#include <exception>
#include <utility>

#include "python/awaited/active_flow.h"
#include "python/awaited/asyncio_names.h"
#include "python/awaited/effect_bridge.h"
#include "python/awaited/first_step.h"
#include "python/awaited/loop_inbox.h"
#include "python/convert/core_error.h"
#include "python/convert/effect_call.h"
#include "python/convert/outcome_dict.h"
#include "python/convert/py_capsule.h"
#include "python/lifetime/method_guard.h"
#include "python/lifetime/worker_gil.h"
#include "runtime/runtime.h"
#include "support/forced_unwind.h"
#include "support/internal_error.h"

namespace varn::python {
namespace {

struct AsyncCall {
  AsyncEffectBridge bridge;
  GilRef future;
};

// A flow step's hold on the flow's slot, and its loop's claim: kept by the
// step's task, then by its delivery, and by the effect tasks that cancelling
// the step cancelled, until they are done; the last one lets the slot go.
// It owns the slot too: the handle and the call's task may both be gone when
// the loop releases the flow's lock.
struct StepHold {
  StepHold(std::shared_ptr<ActiveFlowSlot> slot, ActiveFlowGuard flow, LoopClaim claim) noexcept
      : slot(std::move(slot)), flow(std::move(flow)), claim(std::move(claim)) {}
  FlowHandle& handle() { return **flow; }

  std::shared_ptr<ActiveFlowSlot> slot;
  ActiveFlowGuard flow;
  LoopClaim claim;  // the loop's claim on the slot, released with it
};

// The end of a call, resolved on the loop's thread.
struct CallDelivery final : LoopWork {
  CallDelivery(std::optional<CallOutcome> outcome, std::string internal_failure, GilRef future) noexcept
      : outcome(std::move(outcome)), internal_failure(std::move(internal_failure)), future(std::move(future)) {}

  void run_on_loop() override;

  std::optional<CallOutcome> outcome;
  std::string internal_failure;  // when there is no outcome
  GilRef future;
  // A flow step: whether it was substituted, its hold on the flow (released
  // with the delivery, whatever became of it), and the number it took, if
  // any, under its step key.
  std::optional<bool> replayed;
  std::shared_ptr<StepHold> hold;
  std::optional<uint64_t> step_seq;
  std::string step_key;
  // Set instead of an outcome when an effect stopped the program
  // (KeyboardInterrupt, SystemExit): the future fails with it.
  GilRef interrupt;
  // The call itself, let go with the delivery: its Python references (the
  // effect, its context, the loop, the future) are dropped on the loop's
  // thread, which holds the interpreter lock, and not by the worker that
  // ran the call's task, which would have to take the lock for them.
  std::shared_ptr<AsyncCall> call;
};

void set_future(PyObject* future, PyObject* method, PyObject* value) {
  PyRef done = call_method(future, method, value);
  if (!done) PyErr_Clear();
}

// Builds the outcome dict and resolves the future, unless it is done
// (cancelled) already. Loop thread, lock held.
void CallDelivery::run_on_loop() {
  const AsyncioNames* names = asyncio_names();
  if (names == nullptr) {
    PyErr_Clear();
    return;
  }
  PyRef done = call_method(future.get(), names->done);
  if (!done) {
    PyErr_Clear();
    return;
  }
  if (done.get() == Py_True) {
    // Cancelled before it got its outcome: the program went on from there,
    // so the step gives its number back (a retry with its key takes it over).
    if (hold && step_seq) hold->handle().give_back_step(*step_seq, std::move(step_key));
    return;
  }
  if (interrupt.get() != nullptr) {
    set_future(future.get(), names->set_exception, interrupt.get());
    // Raised out of the loop as well, where the program saw it: not an
    // exception that nobody retrieved.
    if (PyObject_SetAttrString(future.get(), "_log_traceback", Py_False) < 0) PyErr_Clear();
    return;
  }
  if (!outcome) {
    PyRef text = PyRef::steal(
        PyUnicode_FromStringAndSize(internal_failure.data(), static_cast<Py_ssize_t>(internal_failure.size())));
    PyRef error = text ? call_one(async_internal_failure_type(), text.get()) : PyRef();
    if (!error) {
      PyErr_Clear();
      return;
    }
    set_future(future.get(), names->set_exception, error.get());
    return;
  }
  auto dict = replayed ? step_outcome_to_py(*outcome, *replayed) : outcome_to_py(*outcome);
  if (dict) {
    set_future(future.get(), names->set_result, dict->get());
    return;
  }
  PyRef error = raise_core_error(error_code_text(dict.error().code), dict.error().message);
  if (!error) {
    PyErr_Clear();
    return;
  }
  set_future(future.get(), names->set_exception, error.get());
}

// Runs a call's end on the loop: at once on the loop's thread, else
// through its inbox. A closed loop has nobody waiting: the delivery is
// dropped (a flow's slot with it). The delivery takes the call along.
void hand_to_loop(std::shared_ptr<AsyncCall> call, std::unique_ptr<CallDelivery> delivery) {
  InboxRef inbox = call->bridge.inbox_ref();
  delivery->call = std::move(call);
  if (inbox->serving()) {
    delivery->run_on_loop();
    return;
  }
  std::unique_ptr<LoopWork> work = std::move(delivery);
  (void)inbox->post(work);
}

// Hands the end of a call to the loop.
void deliver(std::shared_ptr<AsyncCall> call, std::optional<CallOutcome> outcome, std::string internal_failure) {
  auto delivery = std::make_unique<CallDelivery>(std::move(outcome), std::move(internal_failure),
                                                 std::move(call->future));
  hand_to_loop(std::move(call), std::move(delivery));
}

// Hands the end of a flow step to the loop, with its hold on the flow.
void deliver_step(std::shared_ptr<AsyncCall> call, FlowStepResult step, std::shared_ptr<StepHold> hold,
                  std::optional<uint64_t> step_seq, std::string step_key) {
  auto delivery = std::make_unique<CallDelivery>(std::move(step.outcome), std::string(), std::move(call->future));
  delivery->replayed = step.replayed;
  delivery->hold = std::move(hold);
  delivery->step_seq = step_seq;
  delivery->step_key = std::move(step_key);
  hand_to_loop(std::move(call), std::move(delivery));
}

// Ends a call whose effect stopped the program: its future fails with the
// effect's exception, as a task's does.
void deliver_interrupt(std::shared_ptr<AsyncCall> call) {
  auto delivery = std::make_unique<CallDelivery>(std::nullopt, std::string(), std::move(call->future));
  delivery->interrupt = call->bridge.take_interrupt();
  hand_to_loop(std::move(call), std::move(delivery));
}

// The text of an exception that escaped a call's task.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (const abi::__forced_unwind&) {
    throw;  // a thread ended mid-stack: never kept
  } catch (...) {
    return "unknown exception";
  }
}

// Whether the call must leave the loop's thread: a flow is open or the
// flow's lock is taken or waited for (the wait and a step's journal work
// stay off the loop), or the policy has a persistent cache and the engine a
// journal to keep it in.
// A call that stays was admitted here, with no flow open.
bool runs_on_workers(Engine& engine, ActiveFlowSlot& slot) {
  {
    auto flow = slot.mutex.try_lock();
    if (!flow || **flow) return true;
  }
  return engine.policy()->persistent_cache && engine.journal() != nullptr;
}

// `admitted` (no turn): the call found the flow's lock free and no flow open
// when it was made, and runs as an ordinary call without looking again.
// Otherwise `claim` marks its loop's thread while it waits for or holds the
// slot.
Task<void> run_call(std::shared_ptr<Engine> engine, ActiveFlowTurn admission, Request request,
                    std::shared_ptr<AsyncCall> call, std::optional<std::string> idempotency_key,
                    LoopClaim claim) {
  std::shared_ptr<ActiveFlowSlot> slot = admission.slot;
  try {
    if (admission.turn) {
      // Admission: wait for the turn taken when the call was made; with no
      // flow open the slot is released at once and the calls run side by
      // side. A flow step keeps it until its dict is built on the loop, so
      // steps take their numbers in the order the calls were made on the
      // loop (the order a re-run makes them in too) and their effects run
      // one after another.
      auto flow = co_await slot->mutex.lock(std::move(admission.turn));
      if (*flow) {
        auto hold = std::make_shared<StepHold>(slot, std::move(flow), std::move(claim));
        call->bridge.hold_step(hold);
        FlowHandle& handle = hold->handle();
        const uint64_t before = handle.seq();
        std::string step_key = step_key_for_request(request);
        FlowStepResult step = co_await handle.execute_step_with_idempotency_key(std::move(request), call->bridge,
                                                                              std::move(idempotency_key));
        std::optional<uint64_t> taken;
        if (handle.seq() != before) taken = handle.seq();
        deliver_step(std::move(call), std::move(step), std::move(hold), taken, std::move(step_key));
        co_return;
      }
    }
    claim.release();
    CallOutcome outcome = co_await engine->execute(std::move(request), call->bridge);
    deliver(std::move(call), std::move(outcome), {});
  } catch (const Interrupted&) {
    claim.release();  // before the awaitable is done: its loop may go on at once
    if (call) deliver_interrupt(std::move(call));
  } catch (const CallCancelled&) {
    // Ended as a cancelled task ends: nothing to hand over, its future is done.
  } catch (const abi::__forced_unwind&) {
    throw;  // a thread ended mid-stack: never kept
  } catch (...) {
    claim.release();
    if (call) deliver(std::move(call), std::nullopt, failure_text(std::current_exception()));
  }
}

Task<void> run_nested_call(std::shared_ptr<AsyncCall> call) {
  try {
    AttemptResult attempt = co_await call->bridge.run_attempt(1);
    deliver(std::move(call), nested_outcome(std::move(attempt)), {});
  } catch (const Interrupted&) {
    if (call) deliver_interrupt(std::move(call));
  } catch (const abi::__forced_unwind&) {
    throw;  // a thread ended mid-stack: never kept
  } catch (...) {
    if (call) deliver(std::move(call), std::nullopt, failure_text(std::current_exception()));
  }
}

// What the future's done-callback needs to cancel the call: the call's task
// and its effects on the loop (as long as anything of the call holds them:
// a future nobody resolves keeps its callback, not the effect).
struct CallWatch {
  InboxRef inbox;
  std::shared_ptr<detail::TaskContext> task;
  std::weak_ptr<const EffectSource> source;
};

PyObject* future_done(PyObject* capsule, PyObject* future) {
  return guarded([&]() -> PyObject* {
    auto& watch = capsule_value<CallWatch>(capsule);
    LoopTurn turn(*watch.inbox);  // a loop task's frames are destroyed at the end of this callback
    const AsyncioNames* names = asyncio_names();
    PyRef cancelled = names != nullptr ? call_method(future, names->cancelled) : PyRef();
    if (!cancelled) {
      PyErr_Clear();
    } else if (cancelled.get() == Py_True) {
      // The effects first: a flow step's effect tasks take the step's hold
      // before the task's frames let theirs go.
      if (auto source = watch.source.lock()) cancel_call_effects(*source);
      watch.task->cancel();
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef future_done_def = {"_varn_future_done", future_done, METH_O, nullptr};

// The future, the call state and the task of an awaited call. `make` gives
// the call's Task and whether it runs on the workers.
template <typename Make>
PyObject* start(PyObject* effect, bool guarded, bool on_workers, Make make) {
  const AsyncioNames* names = asyncio_names();
  if (names == nullptr) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(names->get_running_loop));
  if (!loop) return nullptr;
  InboxRef inbox = inbox_for(loop.get());
  if (!inbox) return nullptr;
  PyRef future = call_method(loop.get(), names->create_future);
  if (!future) return nullptr;
  PyRef context = PyRef::steal(PyObject_CallNoArgs(names->copy_context));
  if (!context) return nullptr;
  PyRef create_task = PyRef::steal(PyObject_GetAttr(loop.get(), names->create_task));
  if (!create_task) return nullptr;
  LoopTurn turn(*inbox);  // what the first step wakes runs when this turn ends, on this thread
  auto source = std::make_shared<const EffectSource>(
      EffectSource{GilRef(PyRef::borrow(effect)), GilRef(std::move(context)), GilRef(std::move(create_task)),
                   GilRef(PyRef::borrow(loop.get())), GilRef(PyRef::borrow(future.get())), guarded,
                   runs_first_step_at_once(*names, loop.get()), on_workers, on_workers ? ::getpid() : 0, false, {}});
  auto call = std::make_shared<AsyncCall>(AsyncCall{AsyncEffectBridge(source, inbox),
                                                    GilRef(PyRef::borrow(future.get()))});
  Task<void> task = make(std::move(call), inbox);
  std::shared_ptr<detail::TaskContext> context_of_task;
  if (on_workers) {
    auto spawned = std::make_shared<detail::SpawnedTask<void>>(SharedRuntime::global().scheduler());
    spawned->start(detail::run_root(std::move(task), &spawned->slot).handle());
    context_of_task = std::move(spawned);
  } else {
    // The task keeps its loop's inbox until it has finished: after the loop
    // closed it may end on a worker while this thread drops the last other
    // reference (the future's done-callback goes with the future).
    auto here = std::make_shared<detail::SpawnedTask<void>>(static_cast<detail::Scheduler&>(*inbox), inbox);
    here->start_here(detail::run_root(std::move(task), &here->slot).handle());
    {
      detail::ClockScope clock_scope(&inbox->clock());
      here->run();  // the first step, here: a call whose attempts do not wait ends in it
    }
    if (here->finished()) return future.release();  // resolved: nothing left to cancel
    context_of_task = std::move(here);
  }
  PyRef capsule = make_capsule(std::make_unique<CallWatch>(CallWatch{inbox, context_of_task, std::move(source)}));
  PyRef on_done = capsule ? bound_function(&future_done_def, capsule.get()) : PyRef();
  PyRef added = on_done ? call_method(future.get(), names->add_done_callback, on_done.get()) : PyRef();
  if (!added) {
    context_of_task->cancel();
    return nullptr;
  }
  return future.release();
}

}  // namespace

PyObject* start_async_call(std::shared_ptr<Engine> engine, std::shared_ptr<ActiveFlowSlot> active_flow,
                           Request request, PyObject* effect, std::optional<std::string> idempotency_key) {
  const bool on_workers = runs_on_workers(*engine, *active_flow);
  return start(effect, true, on_workers, [&](std::shared_ptr<AsyncCall> call, const InboxRef& inbox) {
    // Both made here, on the loop's thread, in the order of the calls.
    LoopClaim claim = on_workers ? LoopClaim(active_flow, inbox) : LoopClaim();
    ActiveFlowTurn admission{active_flow, {}};
    if (on_workers) admission.turn = active_flow->mutex.reserve();
    return run_call(std::move(engine), std::move(admission), std::move(request), std::move(call),
                    std::move(idempotency_key), std::move(claim));
  });
}

PyObject* start_nested_async_call(PyObject* effect) {
  return start(effect, false, false,
               [](std::shared_ptr<AsyncCall> call, const InboxRef&) { return run_nested_call(std::move(call)); });
}

}  // namespace varn::python
