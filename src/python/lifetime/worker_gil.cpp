#include "python/lifetime/worker_gil.h"

#include <pthread.h>

#include <mutex>
#include <utility>
#include <vector>

#include "python/lifetime/program_end.h"

namespace varn::python {
namespace {

thread_local PyThreadState* worker_state = nullptr;
thread_local bool holds_lock = false;

// Never destroyed: a core thread may drop a reference while exit() runs.
std::mutex pending_mutex;
std::vector<PyObject*>& pending = *new std::vector<PyObject*>;  // references to drop
bool draining = false;                                          // a thread is dropping them

// fork(): the pending queue is held still across the fork, so the child gets
// it whole. The child has only the forking thread: the role of the thread
// that drops the queue may have been another's; the child's next release
// takes that role again.
void before_fork() noexcept { pending_mutex.lock(); }
void after_fork_in_parent() noexcept { pending_mutex.unlock(); }
void after_fork_in_child() noexcept {
  pending_mutex.unlock();
  draining = false;
}

// Takes the interpreter lock on the calling thread (any thread that does
// not hold it) and drops the queued references until none is left. Once
// the interpreter is finalising the objects are left to it (this thread
// goes on without them).
void drain_pending() noexcept {
  if (must_not_take_lock()) {
    std::lock_guard lock(pending_mutex);
    draining = false;
    return;
  }
  PyGILState_STATE state = ensure_lock_or_park();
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
}

// Registered when the library is loaded, before any worker can take the
// pending queue's lock.
const int fork_handler_registered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

}  // namespace

WorkerGil::WorkerGil() noexcept {
  (void)fork_handler_registered;
  if (worker_state == nullptr) {
    // Never released: the thread keeps this state for its life.
    (void)ensure_lock_or_park();
    worker_state = PyThreadState_Get();
  } else {
    restore_thread_or_park(worker_state);
  }
  previous_mark_ = std::exchange(holds_lock, true);
}

WorkerGil::~WorkerGil() {
  holds_lock = previous_mark_;
  (void)save_thread();
}

GilHeldScope::GilHeldScope() noexcept : previous_(std::exchange(holds_lock, true)) {}

GilHeldScope::~GilHeldScope() { holds_lock = previous_; }

void release_reference(PyObject* object) noexcept {
  if (holds_lock) {
    Py_DECREF(object);
    return;
  }
  if (must_not_take_lock()) return;  // the interpreter is going: let it keep the object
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
