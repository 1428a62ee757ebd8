/*
 * Waits for a handle's mutex without holding the interpreter lock; on the main thread only, the
 * wait wakes at intervals to run signal handlers. poll_interval compares the thread with the ident
 * note_main_thread recorded.
 */
#include "python/lifetime/call_gil.h"

#include <atomic>

#include "python/convert/core_error.h"
#include "python/lifetime/sync_effect_mark.h"

namespace varn::python {
namespace {

// Zero means not yet noted (or forgotten), which turns polling off on every thread.
std::atomic<unsigned long> main_thread{0};

}  // namespace

bool note_main_thread() {
  if (main_thread.load(std::memory_order_relaxed) != 0) return true;
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
  PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
  if (!ident) return false;
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  // The all-ones value can also be a real ident, so only a set error counts as failure.
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  main_thread.store(value, std::memory_order_relaxed);
  return true;
}

void forget_main_thread() noexcept { main_thread.store(0, std::memory_order_relaxed); }

std::chrono::milliseconds CallGil::poll_interval() const noexcept {
  const unsigned long main = main_thread.load(std::memory_order_relaxed);
  if (main == 0 || PyThread_get_thread_ident() != main) return std::chrono::milliseconds::zero();
  return kSignalPollInterval;
}

bool CallGil::interrupted() noexcept {
  const bool was_released = !held();
  acquire();
  int failed = 0;
  {
    InSyncEffect mark;  // a call made by a handler runs once, directly
    failed = PyErr_CheckSignals();
  }
  // On a raised signal the interpreter lock stays held, with the error set.
  if (failed != 0) return true;
  if (was_released) release();
  return false;
}

void refuse_held_at_exit(CallGil& gil) {
  gil.acquire();
  raise_varn_error(ErrorCode::E040, kHeldAtExit);
  throw Interrupted();
}

std::unique_lock<std::timed_mutex> take_handle_lock(std::timed_mutex& mutex, CallGil& gil) {
  std::unique_lock lock(mutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  // During finalisation waiting is refused: the error is raised and Interrupted thrown.
  if (interpreter_finalising()) refuse_held_at_exit(gil);
  gil.release();
  const std::chrono::milliseconds poll = gil.poll_interval();
  if (poll.count() == 0) {
    lock.lock();
    return lock;
  }
  // Each failed timed try runs signal handlers under the reacquired lock, then gives it up again.
  while (!lock.try_lock_for(poll)) {
    if (gil.interrupted()) throw Interrupted();
    gil.release();
  }
  return lock;
}

}  // namespace varn::python
