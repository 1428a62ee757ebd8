#include "python/worker_gil.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "python/atexit_hook.h"

namespace varn::python {
namespace {

thread_local PyThreadState* worker_state = nullptr;
thread_local bool holds_lock = false;
thread_local int worker_gil_depth = 0;  // open WorkerGil scopes that took the lock

// The exit gate. `closing` goes true once, in the atexit hook; `inside`
// counts workers between their check of the gate and giving the lock back.
std::atomic<bool> closing{false};
std::atomic<int> inside{0};
std::mutex gate_mutex;
std::condition_variable gate_left;

std::mutex pending_mutex;
std::vector<PyObject*> pending;  // references to drop
bool draining = false;           // a thread is dropping them

// fork(): the pending queue is held still across the fork, so the child gets
// it whole. The child has only the forking thread: the workers counted
// inside the gate are gone (else its exit hook would wait for them for
// ever), the gate's lock may have been held by one of them, and so may the
// role of the thread that drops the queue; the child's next release takes
// that role again.
void before_fork() noexcept { pending_mutex.lock(); }
void after_fork_in_parent() noexcept { pending_mutex.unlock(); }
void after_fork_in_child() noexcept {
  pending_mutex.unlock();
  draining = false;
  inside.store(worker_gil_depth);
  new (&gate_mutex) std::mutex;
  new (&gate_left) std::condition_variable;
}

void leave_gate() noexcept;

// Enters the exit gate; false when it is closed.
bool enter_gate() noexcept {
  inside.fetch_add(1);
  if (!closing.load()) return true;
  leave_gate();
  return false;
}

void leave_gate() noexcept {
  if (inside.fetch_sub(1) == 1 && closing.load()) {
    std::lock_guard lock(gate_mutex);
    gate_left.notify_all();
  }
}

// Takes the interpreter lock on the calling thread (any thread that does
// not hold it) and drops the queued references until none is left.
void drain_pending() noexcept {
  if (!enter_gate()) {
    std::lock_guard lock(pending_mutex);
    draining = false;  // the interpreter is going: let it keep the objects
    return;
  }
  PyGILState_STATE state = PyGILState_Ensure();
  bool previous_mark = std::exchange(holds_lock, true);
  std::vector<PyObject*> taken;
  for (;;) {
    {
      std::lock_guard lock(pending_mutex);
      if (pending.empty()) {
        draining = false;
        break;
      }
      taken.swap(pending);
    }
    for (PyObject* object : taken) Py_DECREF(object);
    taken.clear();
  }
  holds_lock = previous_mark;
  PyGILState_Release(state);
  leave_gate();
}

PyObject* close_gate(PyObject*, PyObject*) {
  closing.store(true);
  Py_BEGIN_ALLOW_THREADS
  std::unique_lock lock(gate_mutex);
  gate_left.wait(lock, [] { return inside.load() == 0; });
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"_varn_close_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

WorkerGil::WorkerGil() noexcept {
  inside.fetch_add(1);
  if (closing.load()) {
    if (inside.fetch_sub(1) == 1) {
      std::lock_guard lock(gate_mutex);
      gate_left.notify_all();
    }
    return;
  }
  if (worker_state == nullptr) {
    // Never released: the thread keeps this state for its life.
    (void)PyGILState_Ensure();
    worker_state = PyThreadState_Get();
  } else {
    PyEval_RestoreThread(worker_state);
  }
  ok_ = true;
  ++worker_gil_depth;
  previous_mark_ = std::exchange(holds_lock, true);
}

WorkerGil::~WorkerGil() {
  if (!ok_) return;
  holds_lock = previous_mark_;
  --worker_gil_depth;
  PyEval_SaveThread();
  if (inside.fetch_sub(1) == 1 && closing.load()) {
    std::lock_guard lock(gate_mutex);
    gate_left.notify_all();
  }
}

GilHeldScope::GilHeldScope() noexcept : previous_(std::exchange(holds_lock, true)) {}

GilHeldScope::~GilHeldScope() { holds_lock = previous_; }

bool install_exit_gate() {
  static bool installed = false;
  if (installed) return true;
  if (!register_atexit(&close_gate_def)) return false;
  // Registered before any worker can take these locks; fork() in Python
  // holds the interpreter lock, as this does, so the two never overlap.
  if (int failed = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child)) {
    PyErr_Format(PyExc_OSError, "pthread_atfork failed (%d)", failed);
    return false;
  }
  installed = true;
  return true;
}

void release_reference(PyObject* object) noexcept {
  if (holds_lock) {
    Py_DECREF(object);
    return;
  }
  if (closing.load()) return;  // the interpreter is going: let it keep the object
  {
    std::lock_guard lock(pending_mutex);
    pending.push_back(object);
    if (std::exchange(draining, true)) return;  // the thread draining takes it along
  }
  // Dropped here, on this thread: nothing waits for the main thread to run
  // Python code (pending calls run only there).
  drain_pending();
}

}  // namespace varn::python
