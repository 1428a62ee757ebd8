// The awaited calls behind execute_async: the asynchronous effect bridge and
// the native tasks that run a call on the shared run time and resolve the
// asyncio future of the caller's event loop.
//
// Threads: execute_async (on the loop's thread, lock held) creates the
// future and spawns the task at once. The task runs the engine's layers (and
// a flow's journal work) on the shared run time's workers, which never take
// the interpreter lock on the way: each attempt is queued to the loop (a
// per-loop inbox woken through an eventfd, or call_soon_threadsafe), where
// the effect is called in a copy of the context captured by execute_async
// and its awaitable runs as a task; the task's done-callback reads the
// result on the loop's thread and sends it back through a one-shot channel.
// The outcome dict is built, and the future resolved (unless it is done), on
// the loop's thread. Cancelling the future cancels the native task; an
// effect task already running on the loop runs on and its result is dropped.
// Closing the loop drops what its inbox holds and refuses what comes later.
#pragma once

#include "python/py_ref.h"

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
