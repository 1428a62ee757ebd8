#include "python/lifetime/program_end.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <exception>

namespace varn::python {
namespace {

using IsFinalizing = int (*)();

// The interpreter's own test, looked up by name: Py_IsFinalizing (public
// since 3.13) or _Py_IsFinalizing before; both tell whether the main
// interpreter is finalising (not a sub-interpreter's end). Reads one atomic;
// no lock needed.
std::atomic<IsFinalizing> is_finalizing{nullptr};
// Set once, by the thread that gives up the interpreter lock first while the
// interpreter is finalising; written under the lock (finalising_thread
// before the flag).
std::atomic<bool> finalising_thread_known{false};
pthread_t finalising_thread;
std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void terminate_or_park() {
  if (must_not_take_lock()) park_for_good();
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

bool interpreter_finalising() noexcept {
  IsFinalizing test = is_finalizing.load(std::memory_order_relaxed);
  return test != nullptr && test() != 0;
}

bool must_not_take_lock() noexcept {
  if (!interpreter_finalising()) return false;
  return !finalising_thread_known.load(std::memory_order_acquire) ||
         pthread_equal(pthread_self(), finalising_thread) == 0;
}

PyThreadState* save_thread() noexcept {
  if (!finalising_thread_known.load(std::memory_order_relaxed) && interpreter_finalising()) {
    finalising_thread = pthread_self();
    finalising_thread_known.store(true, std::memory_order_release);
  }
  return PyEval_SaveThread();
}

void park_for_good() noexcept {
  for (;;) ::pause();
}

void restore_thread_or_park(PyThreadState* state) noexcept {
  if (must_not_take_lock()) park_for_good();
  PyEval_RestoreThread(state);
}

PyGILState_STATE ensure_lock_or_park() noexcept {
  if (must_not_take_lock()) park_for_good();
  return PyGILState_Ensure();
}

bool install_exit_guard() {
  static bool installed = false;
  if (installed) return true;
  void* found = ::dlsym(RTLD_DEFAULT, "Py_IsFinalizing");
  if (found == nullptr) found = ::dlsym(RTLD_DEFAULT, "_Py_IsFinalizing");
  is_finalizing.store(reinterpret_cast<IsFinalizing>(found), std::memory_order_relaxed);
  previous_terminate = std::set_terminate(terminate_or_park);
  installed = true;
  return true;
}

}  // namespace varn::python
