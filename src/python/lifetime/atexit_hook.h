// Registering a function of the binding with Python's atexit module. Each
// hook is registered by the piece that needs it, when it first needs it, so
// that the hooks run (last registered, first run) in the order of those
// moments among the program's own hooks.
#pragma once

#include "python/convert/py_ref.h"

namespace varn::python {

// atexit.register of a new function made from `def` (no self). False with
// the Python error set when the interpreter refuses. Interpreter lock held.
bool register_atexit(PyMethodDef* def);

}  // namespace varn::python
