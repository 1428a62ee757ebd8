// The program's end, as seen by threads that enter Python from the core.
//
// The rules, each kept in one place:
// - Nothing a core thread can reach is destroyed at exit (the log sink, the
//   log queue, the shared run time, the journals' shared pieces live in
//   objects that are never destroyed), and no thread is joined at exit:
//   threads are parked or keep running until the process ends.
// - One way into Python from a thread: restore_thread_or_park (a thread
//   with a saved state) or ensure_lock_or_park (a worker of the core).
//   Once the interpreter is finalising, CPython ends every thread but the
//   finalising one that takes the interpreter lock, with pthread_exit,
//   whose unwinding must not run our frames' destructors (they drop Python
//   references without the lock) nor pass our noexcept frames; so a thread
//   that would take the lock then is parked for good instead, just before,
//   where it holds no Python state.
// - Python code that the core calls (an effect, an effect task's step, a
//   loop's close) may itself give the lock up and take it back: a thread
//   that CPython ends there meets a noexcept frame of ours first (every
//   such call goes through one: call_effect_callable, call_method), which
//   calls std::terminate; the terminate handler installed here parks the
//   thread then (finalising, not the finalising thread), and hands any other
//   terminate to the handler it replaced. A forced unwind is never caught
//   without being rethrown (support/forced_unwind.h).
//
// Which thread finalises: the one finalising the main interpreter, whatever
// thread ran an exit hook before (atexit._run_exitfuncs() from a worker, the
// end of a sub-interpreter that a worker made). It is not asked of Python
// (the limited API cannot); it follows from the interpreter lock: once
// finalisation began, only the finalising thread can hold the lock, so a
// thread that gives it up then (save_thread) is that thread, and it alone may
// take it back. A thread that gave it up before may not.
//
// A parked thread may hold a handle's locks: a method called during
// finalisation (a __del__ calling exit_flow or execute, say) that finds one
// taken is refused at once with VARN-E040 (call_gil.h, take_handle_lock).
// atexit hooks run before finalisation begins and wait as any caller does.
//
// Threads: install_exit_guard and save_thread on a thread holding the
// interpreter lock; everything else on any thread, with or without the lock.
#pragma once

#include "python/convert/py_ref.h"

namespace varn::python {

// Finds the interpreter's test of finalisation and installs the terminate
// handler, once per process (interpreter lock held). Before it has run
// nothing is parked. Never fails.
bool install_exit_guard();

// True once the interpreter's finalisation began (any thread).
bool interpreter_finalising() noexcept;

// True once the interpreter's finalisation began and the calling thread is
// not the finalising one: taking the interpreter lock would end the thread.
bool must_not_take_lock() noexcept;

// PyEval_SaveThread(), noting the calling thread as the finalising one when
// the interpreter is finalising (only that thread holds the lock then).
PyThreadState* save_thread() noexcept;

// Parks the calling thread for good (it is never resumed).
[[noreturn]] void park_for_good() noexcept;

// PyEval_RestoreThread(state), or park_for_good when must_not_take_lock.
void restore_thread_or_park(PyThreadState* state) noexcept;

// PyGILState_Ensure(), or park_for_good when must_not_take_lock.
PyGILState_STATE ensure_lock_or_park() noexcept;

}  // namespace varn::python
