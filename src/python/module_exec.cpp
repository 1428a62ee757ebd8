/*
 * Runs the module's execution step inside the method guard. It builds the VarnCore type and
 * publishes it, installs the log bridge, then publishes VarnCoreError. Each name is entered once
 * in __all__ before its attribute is set.
 */
#include "python/module_exec.h"

#include "python/convert/core_error.h"
#include "python/lifetime/log_bridge.h"
#include "python/lifetime/method_guard.h"
#include "python/varn_core.h"

namespace varn::python {
namespace {

// Appends `name` to the module's __all__ (made when missing), then sets the
// attribute.
int add_public(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is recovered from; any other lookup failure ends the step with its
    // error kept.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text) return -1;
  // PySequence_Contains gives -1 on error, else 0 or 1, so a name already listed is not appended
  // again.
  const int present = PySequence_Contains(all.get(), text.get());
  if (present < 0) return -1;
  if (present == 0 && PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

}  // namespace

int varn_module_exec(PyObject* module) {
  return guarded_int([&]() -> int {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "varn_module_exec() needs a module object");
      return -1;
    }
    PyObject* core_type = create_varn_core_type();
    if (core_type == nullptr) return -1;
    if (add_public(module, "VarnCore", core_type) < 0) return -1;
    // The bridge goes in only after VarnCore is published, and VarnCoreError comes last, the order
    // __all__ lists.
    if (install_log_bridge() < 0) return -1;
    return add_public(module, "VarnCoreError", varn_core_error_type());
  });
}

}  // namespace varn::python
