/*
 * Imports atexit, builds a self-less function from `def` and calls atexit.register with it; a null
 * at any step returns false.
 */
#include "python/lifetime/atexit_hook.h"

namespace varn::python {

bool register_atexit(PyMethodDef* def) {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook = PyRef::steal(PyCFunction_New(def, nullptr));
  if (!hook) return false;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(done);
}

}  // namespace varn::python
