#include "python/awaited/retire_task.h"

namespace varn::python {
namespace {

// The coroutine's close runs its Python code (finally blocks), which may end
// the thread at the program's end: noexcept, so that the unwind meets this
// frame first (program_end.h).
PyObject* close_coroutine(PyObject* coroutine) noexcept { return PyObject_CallMethod(coroutine, "close", nullptr); }

}  // namespace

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
  PyRef closed = coroutine ? PyRef::steal(close_coroutine(coroutine.get())) : PyRef();
  if (!closed) PyErr_Clear();
}

}  // namespace varn::python
