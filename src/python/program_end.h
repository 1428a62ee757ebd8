// The program's end, as seen by threads inside a call of this module.
//
// Once the interpreter is finalising, CPython ends every other thread that
// takes the interpreter lock with pthread_exit, whose unwinding cannot pass
// our noexcept and coroutine frames (std::terminate: the process aborts
// instead of exiting). So a thread of ours never takes the lock back then:
// restore_thread_or_park parks it for good just before, where it holds no
// Python state. A thread that CPython ends inside the Python code of an
// effect (its I/O taking the lock back) meets our first frame, a noexcept
// one, at once; the terminate handler installed here parks it there too, and
// only then (finalising, not the finalising thread): any other terminate
// goes to the handler it replaced.
//
// The thread that finalises is the one that runs the atexit hook installed
// here; it is never parked. Before install_exit_guard has run nothing is
// parked.
#pragma once

#include "python/py_ref.h"

namespace varn::python {

// Installs the atexit hook and the terminate handler once per process
// (interpreter lock held). False with the Python error set on failure.
bool install_exit_guard();

// True once the interpreter's finalisation began and the calling thread is
// not the finalising one: taking the interpreter lock would end the thread.
bool must_not_take_lock() noexcept;

// Parks the calling thread for good (it is never resumed).
[[noreturn]] void park_for_good() noexcept;

// PyEval_RestoreThread(state), or park_for_good when must_not_take_lock.
void restore_thread_or_park(PyThreadState* state) noexcept;

}  // namespace varn::python
