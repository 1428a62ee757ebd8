// The guard every method of the module runs its body in: an internal failure
// (InternalError) becomes varn_core.InternalFailure, an exhausted allocator
// MemoryError, an interrupted call (Interrupted) the Python exception that
// ended it; the method then returns null to the interpreter. Errors the
// body raised itself (VarnCoreError, the interpreter's own) pass untouched.
#pragma once

#include "python/py_ref.h"

#include <new>
#include <utility>

#include "python/core_error.h"
#include "python/log_bridge.h"
#include "support/blocking.h"
#include "support/internal_error.h"

namespace varn::python {

// The core's log records queued meanwhile go to logging on the way out.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  struct DrainOnExit {
    ~DrainOnExit() { drain_core_log(); }
  } drain;
  try {
    return std::forward<Body>(body)();
  } catch (const InternalError& failure) {
    try {
      raise_internal_failure(failure.what());
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, failure.what());
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const Interrupted&) {
    // A signal handler or an effect raised (KeyboardInterrupt, SystemExit,
    // ...): its exception is set and propagates; the call was abandoned.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  }
  return nullptr;
}

// The same guard for slots that return an int (-1 on failure).
template <typename Body>
int guarded_int(Body&& body) noexcept {
  PyObject* marker = guarded([&]() -> PyObject* { return std::forward<Body>(body)() < 0 ? nullptr : Py_None; });
  return marker == nullptr ? -1 : 0;
}

}  // namespace varn::python
