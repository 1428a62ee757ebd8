// The embedded module _varn_async_guard: a context variable that is True
// inside the task of a guarded asynchronous effect (and every task that task
// starts), the coroutine wrapper that sets it, and the function that reads
// it. execute_async reads it to recognise a call made from inside an effect.
// Built at most once per process, with the interpreter lock held.
#pragma once

#include "python/convert/py_ref.h"

namespace varn::python {

// The module (borrowed, lives for the process). Throws InternalError
// "embedding the reentrancy-guard module failed" when it cannot be built.
PyObject* build_async_guard_module();

// _varn_in_effect() read as a bool; any failure (cleared) or a result that is
// not a bool counts as false.
bool async_in_effect();

// The guard's variable's bound `set`: called with True inside a context,
// it marks that context as inside a guarded effect (what _varn_guarded does
// for the coroutine it wraps). Null with the Python error set on failure.
PyRef in_effect_setter();

// _varn_guarded(awaitable): the wrapper coroutine, or null with the Python
// error set.
PyRef guard_effect_coroutine(PyObject* awaitable);

}  // namespace varn::python
