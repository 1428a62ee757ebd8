// Running an effect task's first step at once, inside execute_async.
//
// Why this exists: asyncio runs a new task's first step in the loop's next
// turn. An awaited call's effect task would then always cost a turn of the
// loop (and, with many calls gathered, wait behind all of them) even when
// the effect answers without waiting, where a synchronous call would be over.
// So on the standard loop, whose ready queue the core knows, the step that
// creating the task queued is taken back off that queue and run here and now,
// as an eager task (3.12) runs its first step. That reaches into asyncio's
// private parts (the loop's `_ready`, a handle's `_callback`, `_args` and
// `_context`, `asyncio.tasks._enter_task` and `_leave_task`), so it is kept in
// this one file and used only where every piece is found: on other loops
// (uvloop), under a task factory, or on a Python without those names, the
// first step runs in the loop's next turn, as any new task's does.
//
// Threads: the loop's thread, interpreter lock held.
#pragma once

#include "python/convert/py_ref.h"

#include "python/awaited/asyncio_names.h"

namespace varn::python {

// KeyboardInterrupt or SystemExit is the pending error: the program is being
// stopped, and the error must go on as it is.
bool stopping_error_set() noexcept;

// Whether `loop` runs an effect task's first step at once: its ready queue
// is known and it makes its tasks itself (no task factory).
bool runs_first_step_at_once(const AsyncioNames& names, PyObject* loop);

// Runs the first step of `task`, just created on `loop`, here and now, as
// an eager task does, with the task that is running now (the caller of
// execute_async) set aside meanwhile. An exception of the step goes to the
// loop's exception handler, as for any handle the loop runs, except
// KeyboardInterrupt and SystemExit, which stay set for the caller (the task
// is done with them). Only for a loop that runs_first_step_at_once. False
// (nothing changed, no error set) when the loop's last queued handle is not
// that step.
bool run_first_step(const AsyncioNames& names, PyObject* loop, PyObject* task);

}  // namespace varn::python
