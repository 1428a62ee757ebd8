// The asyncio and contextvars pieces the awaited path uses, looked up once,
// and the one way it calls a method by an interned name.
//
// Threads: any thread holding the interpreter lock. The table is built on
// first use and kept for the process.
#pragma once

#include "python/convert/py_ref.h"

#include <string>

namespace varn::python {

struct AsyncioNames {
  PyObject* get_running_loop = nullptr;
  PyObject* ensure_future = nullptr;
  PyObject* cancelled_error = nullptr;
  PyObject* copy_context = nullptr;
  PyObject* mark_in_effect = nullptr;  // the guard variable's `set`
  PyObject* coroutine_type = nullptr;
  PyObject* current_task = nullptr;
  // Method names, interned.
  PyObject* create_future = nullptr;
  PyObject* create_task = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* run = nullptr;
  PyObject* copy = nullptr;
  PyObject* result = nullptr;
  PyObject* done = nullptr;
  PyObject* set_result = nullptr;
  PyObject* set_exception = nullptr;
  PyObject* cancelled = nullptr;
  PyObject* cancel = nullptr;
  PyObject* close = nullptr;
  PyObject* ready = nullptr;  // a loop's _ready (first_step.h)
  PyObject* pop = nullptr;
  PyObject* append = nullptr;
  PyObject* callback = nullptr;  // a handle's _callback, _args, _context
  PyObject* args = nullptr;
  PyObject* context = nullptr;
  PyObject* self = nullptr;  // __self__
  PyObject* get_task_factory = nullptr;
  PyObject* call_soon = nullptr;
  PyObject* call_exception_handler = nullptr;
};

// The table; null with the Python error set when a piece cannot be found
// (a later call tries again).
const AsyncioNames* asyncio_names();

// obj.name(args...), the name interned. Noexcept: the method may run Python
// code that ends the thread at the program's end, which must meet a
// noexcept frame of ours first (program_end.h).
template <typename... Args>
PyRef call_method(PyObject* object, PyObject* name, Args... args) noexcept {
  return PyRef::steal(PyObject_CallMethodObjArgs(object, name, args..., nullptr));
}

// The text of a new asyncio.CancelledError(reason) (for work the loop
// dropped), or of the error that making it gave.
std::string cancelled_text(const char* reason);

}  // namespace varn::python
