// The guard every method of the module, and every native callback that
// Python calls, runs its body in: an interrupted call (Interrupted) ends
// with the Python exception that ended it; any other exception becomes the
// binding's panic error, varn_core.InternalFailure (an exhausted allocator
// MemoryError); the body then returns null to the interpreter. No exception
// ever unwinds into the interpreter's frames. Errors the body raised itself
// (VarnCoreError, the interpreter's own) pass untouched, and a CoreFailure
// thrown becomes its VarnCoreError. A forced unwind (a
// thread ended mid-stack) is never kept: see program_end.h.
#pragma once

#include "python/convert/py_ref.h"

#include <exception>
#include <new>
#include <utility>

#include "python/convert/core_error.h"
#include "python/lifetime/log_bridge.h"
#include "python/lifetime/program_end.h"
#include "support/blocking.h"
#include "support/forced_unwind.h"
#include "support/internal_error.h"

namespace varn::python {

// Sets the panic error carrying `text`.
inline void raise_panic(const char* text) noexcept {
  try {
    raise_internal_failure(text);
  } catch (const abi::__forced_unwind&) {
    std::terminate();  // a thread ended mid-stack: never kept (this frame is noexcept)
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, text);
  }
}

// KeyboardInterrupt or SystemExit raised by an awaited call's effect on
// the loop's thread, where the code that met it cannot raise (a call's task
// runs on): held for the thread (by the effect bridge) until the method or
// callback that Python called returns, and raised from there (interpreter
// lock held).
namespace loop_interrupt {
extern thread_local PyObject* held;  // the exception, owned; null when none
bool raise_held() noexcept;
}  // namespace loop_interrupt
// True when a held one was set again as the error.
inline bool raise_held_loop_interrupt() noexcept {
  return loop_interrupt::held != nullptr && loop_interrupt::raise_held();
}

// A core error met where no Python error may be set (the interpreter lock
// given up, deep in a method's native work): thrown, and raised by the
// guard as the VarnCoreError of the error once the lock is held again. A
// failure of the world around the core (a journal that cannot be opened)
// stays a VarnCoreError a program can catch by name; it is never a panic.
class CoreFailure final : public std::exception {
 public:
  explicit CoreFailure(VarnError error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return error_.message.c_str(); }
  const VarnError& error() const noexcept { return error_; }

 private:
  VarnError error_;
};

// The core's log records queued meanwhile go to logging on the way out.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  struct DrainOnExit {
    ~DrainOnExit() { drain_core_log(); }
  } drain;
  try {
    PyObject* result = std::forward<Body>(body)();
    if (raise_held_loop_interrupt()) {
      Py_XDECREF(result);
      return nullptr;
    }
    return result;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const CoreFailure& failure) {
    raise_varn_error(failure.error());
  } catch (const Interrupted&) {
    // A signal handler or an effect raised (KeyboardInterrupt, SystemExit,
    // ...): its exception is set and propagates; the call was abandoned.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const std::exception& failure) {
    raise_panic(failure.what());
  } catch (const abi::__forced_unwind&) {
    // CPython ended this thread mid-stack (it took the interpreter lock
    // back once finalisation began): parked here, before any destructor of
    // ours runs without the lock; otherwise rethrown (program_end.h).
    if (must_not_take_lock()) park_for_good();
    std::terminate();  // what a rethrow from this noexcept frame does
  } catch (...) {
    raise_panic("unknown exception");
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
