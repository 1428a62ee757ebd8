// The execution step of the varn_core module, kept apart from the exported
// initialiser so that native tests can run it on a module of their own.
#pragma once

#include "python/convert/py_ref.h"

namespace varn::python {

// Adds the module's members, VarnCore then VarnCoreError, listed in
// __all__ in that order. 0, or -1 with the Python error set; anything but a module object
// is refused with the interpreter's error.
int varn_module_exec(PyObject* module);

}  // namespace varn::python
