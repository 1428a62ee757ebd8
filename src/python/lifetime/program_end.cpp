#include "python/lifetime/program_end.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <exception>

#include "python/lifetime/atexit_hook.h"

namespace varn::python {
namespace {

using IsFinalizing = int (*)();

// The interpreter's own test, looked up by name: Py_IsFinalizing (public
// since 3.13) or _Py_IsFinalizing before. Reads one atomic; no lock needed.
std::atomic<IsFinalizing> is_finalizing{nullptr};
std::atomic<bool> exit_hook_ran{false};
pthread_t finalising_thread;  // written before exit_hook_ran is set
std::terminate_handler previous_terminate = nullptr;

PyObject* note_finalising_thread(PyObject*, PyObject*) {
  finalising_thread = pthread_self();
  exit_hook_ran.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

PyMethodDef note_finalising_thread_def = {"_varn_note_exit", note_finalising_thread, METH_NOARGS, nullptr};

[[noreturn]] void terminate_or_park() {
  if (must_not_take_lock()) park_for_good();
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

bool interpreter_finalising() noexcept {
  if (!exit_hook_ran.load(std::memory_order_acquire)) return false;
  IsFinalizing test = is_finalizing.load(std::memory_order_relaxed);
  return test != nullptr && test() != 0;
}

bool must_not_take_lock() noexcept {
  return interpreter_finalising() && pthread_equal(pthread_self(), finalising_thread) == 0;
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
  if (!register_atexit(&note_finalising_thread_def)) return false;
  previous_terminate = std::set_terminate(terminate_or_park);
  installed = true;
  return true;
}

}  // namespace varn::python
