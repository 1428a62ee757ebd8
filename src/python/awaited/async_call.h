// The awaited calls behind execute_async: the native task of each call and
// the asyncio future it resolves.
//
// Who resumes whom, on which thread:
// - execute_async (on the loop's thread, lock held) creates the future and
//   the call's task, and runs the task's first step right there. An
//   ordinary call runs on the loop's own thread: its task is scheduled by
//   the loop's inbox (loop_inbox.h), the effect is called at once
//   (effect_bridge.h), and the effect task's done-callback resumes the call
//   on the loop's thread, which records the outcome and resolves the future.
//   Only a real wait (backoff, throttle, poll, per-attempt deadline) leaves
//   the loop: its timer fires on the shared run time's timer thread and the
//   task comes back through the inbox.
// - Work that can block stays off the loop's thread: a call that must wait
//   for the flow's lock, a flow step (journal work) and a call that may use
//   the journal's persistent response cache run on the shared run time's
//   workers; their attempts and their outcome reach the loop through its
//   inbox, and a flow step holds the flow's slot until its dict is built on
//   the loop.
// - Cancelling the future cancels the call's task; an effect task already
//   running on the loop runs on and its result is dropped, except a flow
//   step's: its effect tasks are cancelled and keep the flow's slot until
//   they are done, so the next step never overlaps them, and the step gives
//   its number back (FlowHandle::give_back_step) for a retry under its key
//   to take over. Closing the loop ends the calls still waiting on it
//   (loop_close_hook.h).
// - A child forked by the effect of a call that runs on the workers (a flow
//   step) leaves the call's task, its channels and the loop's inbox to the
//   parent, which finishes and records the step; the child's future fails
//   at once with VARN-E040.
#pragma once

#include "python/convert/py_ref.h"

#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "records/request.h"

namespace varn::python {

// The slot of a handle's open flow, shared with its awaited calls.
struct ActiveFlowSlot;

// Starts an ordinary awaited call (the engine's layers, the asynchronous
// bridge with the re-entrancy guard) and gives the future it resolves.
// Null with the Python error set (no running loop, ...).
// While a flow is open the call is the flow's next step: it holds the slot
// from admission until its outcome dict is built on the loop's thread.
PyObject* start_async_call(std::shared_ptr<Engine> engine, std::shared_ptr<ActiveFlowSlot> active_flow,
                           Request request, PyObject* effect, std::optional<std::string> idempotency_key);

// Starts a nested awaited call (one direct attempt, no guard, no engine).
PyObject* start_nested_async_call(PyObject* effect);

}  // namespace varn::python
