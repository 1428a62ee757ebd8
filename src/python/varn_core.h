// The VarnCore type: one native core handle (an engine, the handle's own
// current-thread run time behind a mutex, and the slot of the open durable
// flow). Final, without an attribute dictionary or weak references; built
// once per process.
#pragma once

#include "python/convert/py_ref.h"

namespace varn::python {

// The type object (borrowed, lives for the process), built on first use;
// null with the Python error set when the interpreter cannot build it.
PyObject* create_varn_core_type();

}  // namespace varn::python
