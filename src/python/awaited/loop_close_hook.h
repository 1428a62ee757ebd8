// The close hook: a wrapper installed as the loop's `close` (an instance
// attribute), which calls the class's close and then closes the loop's
// inbox, so that nothing (a call task, a flow's slot, an effect's one-shot)
// waits for ever for a loop that will never run again.
//
// Threads: runs on the thread that closes the loop, interpreter lock held;
// the inbox's close hands the loop's remaining call tasks to the shared run
// time's workers. A running loop refuses to close: nothing changes then.
#pragma once

#include "python/convert/py_ref.h"

#include <functional>

namespace varn::python {

// Installs the hook on `loop`: `on_close` runs once the class's close has
// closed the loop (the inbox's close); false with the Python error set.
bool install_close_hook(PyObject* loop, std::function<void()> on_close);

// Removes the hook again (after a failed setup); errors are cleared.
void remove_close_hook(PyObject* loop) noexcept;

}  // namespace varn::python
