#include "python/awaited/first_step.h"

#include <utility>

#include "python/convert/core_error.h"

namespace varn::python {
namespace {

// The private asyncio pieces the step needs (asyncio.tasks._enter_task and
// _leave_task, asyncio.events.Handle), looked up when first needed. Null (no
// error set) when this Python lacks one of them.
struct EagerStepNames {
  PyObject* enter_task = nullptr;
  PyObject* leave_task = nullptr;
  PyObject* handle_type = nullptr;
};

const EagerStepNames* eager_step_names() {
  enum class Found { not_yet, absent, present };
  static Found found = Found::not_yet;
  static EagerStepNames names;
  if (found == Found::not_yet) {
    PyRef tasks = PyRef::steal(PyImport_ImportModule("asyncio.tasks"));
    PyRef events = tasks ? PyRef::steal(PyImport_ImportModule("asyncio.events")) : PyRef();
    PyRef enter = events ? PyRef::steal(PyObject_GetAttrString(tasks.get(), "_enter_task")) : PyRef();
    PyRef leave = enter ? PyRef::steal(PyObject_GetAttrString(tasks.get(), "_leave_task")) : PyRef();
    PyRef handle = leave ? PyRef::steal(PyObject_GetAttrString(events.get(), "Handle")) : PyRef();
    if (!handle || !PyCallable_Check(enter.get()) || !PyCallable_Check(leave.get()) || !PyType_Check(handle.get())) {
      PyErr_Clear();
      found = Found::absent;
    } else {
      names.enter_task = enter.release();
      names.leave_task = leave.release();
      names.handle_type = handle.release();
      found = Found::present;
    }
  }
  return found == Found::present ? &names : nullptr;
}

// What the loop does with an exception that came out of one of its
// callbacks: hands it to the loop's exception handler. Takes the error set.
void report_to_loop(const AsyncioNames& names, PyObject* loop, PyObject* handle, PyObject* callback) {
  PyRef exception = take_python_exception();
  PyRef message = exception ? PyRef::steal(PyUnicode_FromFormat("Exception in callback %R", callback)) : PyRef();
  PyRef report = message ? PyRef::steal(Py_BuildValue("{s:O,s:O,s:O}", "message", message.get(), "exception",
                                                      exception.get(), "handle", handle))
                         : PyRef();
  PyRef reported = report ? call_method(loop, names.call_exception_handler, report.get()) : PyRef();
  if (!reported) PyErr_Clear();
}

}  // namespace

bool stopping_error_set() noexcept {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
}

bool runs_first_step_at_once(const AsyncioNames& names, PyObject* loop) {
  if (eager_step_names() == nullptr) return false;
  // The last loop type seen with a ready queue (kept referenced): a type
  // keeps its queue.
  static PyObject* with_ready = nullptr;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(loop));
  if (type != with_ready) {
    PyRef ready = PyRef::steal(PyObject_GetAttr(loop, names.ready));
    if (!ready) {
      PyErr_Clear();
      return false;
    }
    Py_INCREF(type);
    Py_XDECREF(std::exchange(with_ready, type));
  }
  PyRef factory = call_method(loop, names.get_task_factory);
  if (!factory) {
    PyErr_Clear();
    return false;
  }
  return factory.get() == Py_None;
}

// The step is the handle that creating the task queued last on the loop's
// ready queue: with no task factory, a task's only queued step before it
// started is its first one.
bool run_first_step(const AsyncioNames& names, PyObject* loop, PyObject* task) {
  const EagerStepNames* eager = eager_step_names();
  if (eager == nullptr) return false;
  PyRef current = PyRef::steal(PyObject_CallFunctionObjArgs(names.current_task, loop, nullptr));
  PyRef ready = current ? PyRef::steal(PyObject_GetAttr(loop, names.ready)) : PyRef();
  PyRef handle = ready ? call_method(ready.get(), names.pop) : PyRef();
  if (!handle) {
    PyErr_Clear();
    return false;
  }
  PyRef callback, owner, args, context;
  if (Py_TYPE(handle.get()) == reinterpret_cast<PyTypeObject*>(eager->handle_type)) {
    callback = PyRef::steal(PyObject_GetAttr(handle.get(), names.callback));
    owner = callback ? PyRef::steal(PyObject_GetAttr(callback.get(), names.self)) : PyRef();
    args = owner ? PyRef::steal(PyObject_GetAttr(handle.get(), names.args)) : PyRef();
    context = args ? PyRef::steal(PyObject_GetAttr(handle.get(), names.context)) : PyRef();
  }
  bool ours = context && owner.get() == task && PyTuple_Check(args.get()) && PyTuple_Size(args.get()) == 0;
  PyRef left = ours && current.get() != Py_None
                   ? PyRef::steal(PyObject_CallFunctionObjArgs(eager->leave_task, loop, current.get(), nullptr))
                   : PyRef::borrow(Py_None);
  if (!ours || !left) {
    PyErr_Clear();
    PyRef back = call_method(ready.get(), names.append, handle.get());  // put back where it was
    if (!back) PyErr_Clear();
    return false;
  }
  // As the loop runs a handle: KeyboardInterrupt and SystemExit come out
  // (the task is done with them) and stay set for the caller; any other
  // exception of the step goes to the loop's exception handler.
  PyRef stepped = call_method(context.get(), names.run, callback.get());
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  if (!stepped) {
    if (stopping_error_set()) {
      PyErr_Fetch(&type, &value, &traceback);
    } else {
      report_to_loop(names, loop, handle.get(), callback.get());
    }
  }
  if (current.get() != Py_None) {
    PyRef entered = PyRef::steal(PyObject_CallFunctionObjArgs(eager->enter_task, loop, current.get(), nullptr));
    if (!entered) PyErr_Clear();
  }
  if (type != nullptr) PyErr_Restore(type, value, traceback);
  return true;
}

}  // namespace varn::python
