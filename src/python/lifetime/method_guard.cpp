/*
 * Restores a thread's held loop exception as its pending Python error.
 */
#include "python/lifetime/method_guard.h"

#include <utility>

namespace varn::python {

namespace loop_interrupt {
thread_local PyObject* held = nullptr;

bool raise_held() noexcept {
  PyObject* value = std::exchange(held, nullptr);
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  // PyErr_Restore steals all three references: the held value, the extra type reference and the
  // new traceback reference.
  PyErr_Restore(type, value, PyException_GetTraceback(value));
  return true;
}
}  // namespace loop_interrupt

}  // namespace varn::python
