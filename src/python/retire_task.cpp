#include "python/retire_task.h"

namespace varn::python {

void retire_pending_task(PyObject* task) noexcept {
  PyRef done = PyRef::steal(PyObject_CallMethod(task, "done", nullptr));
  if (!done || done.get() == Py_True) {
    PyErr_Clear();
    return;
  }
  // Read by the task's finalizer: a task of ours that never ended is not
  // the program's mistake.
  if (PyObject_SetAttrString(task, "_log_destroy_pending", Py_False) < 0) PyErr_Clear();
  PyRef coroutine = PyRef::steal(PyObject_CallMethod(task, "get_coro", nullptr));
  PyRef closed = coroutine ? PyRef::steal(PyObject_CallMethod(coroutine.get(), "close", nullptr)) : PyRef();
  if (!closed) PyErr_Clear();
}

}  // namespace varn::python
