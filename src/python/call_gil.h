// The interpreter lock during one synchronous call on a Python thread. The
// thread enters holding the lock and keeps it while the call can go on
// without waiting; as the thread's blocking hook, CallGil gives it up right
// before the first real wait (the run time parking, a contended lock, a
// journal operation) and the call takes it back only to run an effect or to
// build its result. So no thread holding the interpreter lock ever waits for
// the handle's locks, a timer or I/O, and a call that never waits pays for
// no hand-over of the lock.
//
//   CallGil gil;                       // this thread holds the lock
//   ... runtime.block_on(...) ...      // may give it up at a wait
//   gil.acquire();                     // before touching Python objects
//
// One per call, on the calling thread's stack; not shared between threads.
#pragma once

#include "python/py_ref.h"

#include "python/program_end.h"
#include "support/blocking.h"

namespace varn::python {

class CallGil final : public BlockingHook {
 public:
  CallGil() noexcept : scope_(this) {}
  // Leaves the thread holding the lock again.
  ~CallGil() { acquire(); }
  CallGil(const CallGil&) = delete;
  CallGil& operator=(const CallGil&) = delete;

  void before_blocking() noexcept override { release(); }

  // Gives up the lock now (before a wait the call knows of) unless already.
  void release() noexcept {
    if (saved_ == nullptr) saved_ = PyEval_SaveThread();
  }
  // Takes the lock back unless the thread holds it; parks the thread for
  // good instead once the interpreter is finalising (program_end.h).
  void acquire() noexcept {
    if (saved_ != nullptr) restore_thread_or_park(saved_);
    saved_ = nullptr;
  }
  bool held() const noexcept { return saved_ == nullptr; }

 private:
  PyThreadState* saved_ = nullptr;
  BlockingHookScope scope_;
};

}  // namespace varn::python
