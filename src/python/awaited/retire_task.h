// Letting go of an effect task that a closed event loop will never run.
#pragma once

#include "python/convert/py_ref.h"

namespace varn::python {

// `task` (an asyncio task the binding started for an effect) is pending on
// a loop that has closed: closes its coroutine (one that never started
// leaves no "never awaited" warning; one that did runs its clean-up now, as
// it would when collected) and tells asyncio not to report the pending task
// when it goes. Interpreter lock held; leaves no Python error set.
void retire_pending_task(PyObject* task) noexcept;

}  // namespace varn::python
