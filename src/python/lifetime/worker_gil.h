// The interpreter lock on the shared run time's worker threads, and Python
// references that those threads may drop.
//
// WorkerGil takes the lock for a scope. Each worker keeps one Python thread
// state, made on first need and reused (a fresh one per call costs
// microseconds). Once the interpreter is finalising, a worker that would
// take the lock is parked for good instead (program_end.h): nothing waits
// for the workers at exit.
//
// GilRef owns a reference like PyRef, but may be destroyed on any thread:
// without the lock, the dropping thread takes the lock itself (or leaves the
// reference to the thread already doing so) and drops it, never unlocked;
// nothing waits for the main thread to run Python code. Once the
// interpreter is finalising such a reference is left to it.
//
// Threads: WorkerGil on any thread of the core that does not hold the lock
// (the shared run time's workers); GilHeldScope on a thread that holds it;
// GilRef and release_reference on any thread.
#pragma once

#include "python/convert/py_ref.h"

#include <utility>

namespace varn::python {

class WorkerGil {
 public:
  WorkerGil() noexcept;
  ~WorkerGil();
  WorkerGil(const WorkerGil&) = delete;
  WorkerGil& operator=(const WorkerGil&) = delete;

 private:
  bool previous_mark_ = false;
};

// Marks, for its scope, that the calling thread holds the interpreter lock
// (the limited API cannot ask), so GilRefs dropped inside are released at
// once. WorkerGil marks its own scope; the binding's Python callbacks and
// calls mark theirs. An unmarked drop takes the lock the safe way (also on a
// thread that holds it unmarked).
class GilHeldScope {
 public:
  GilHeldScope() noexcept;
  ~GilHeldScope();
  GilHeldScope(const GilHeldScope&) = delete;
  GilHeldScope& operator=(const GilHeldScope&) = delete;

 private:
  bool previous_;
};

// Drops a reference now inside a GilHeldScope, else takes the lock for it
// on this thread (the references dropped meanwhile by other threads go
// along). Once the interpreter is finalising they are left to it.
void release_reference(PyObject* object) noexcept;

class GilRef {
 public:
  GilRef() noexcept = default;
  explicit GilRef(PyRef ref) noexcept : object_(ref.release()) {}
  GilRef(GilRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GilRef& operator=(GilRef&& other) noexcept {
    if (this != &other) {
      if (object_ != nullptr) release_reference(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  GilRef(const GilRef&) = delete;
  GilRef& operator=(const GilRef&) = delete;
  ~GilRef() {
    if (object_ != nullptr) release_reference(object_);
  }

  PyObject* get() const noexcept { return object_; }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace varn::python
