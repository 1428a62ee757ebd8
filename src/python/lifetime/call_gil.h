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
// On the main thread the call's waits are interruptible: every
// kSignalPollInterval the hook takes the lock briefly and runs the pending
// signal handlers (as if inside a synchronous effect: a call the handler
// makes runs once, directly); when one raises, the wait ends with
// Interrupted, the lock stays taken and the exception stays set, and the
// method returns it (method_guard.h).
//
// One per call, on the calling thread's stack; not shared between threads.
#pragma once

#include "python/convert/py_ref.h"

#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include "python/lifetime/program_end.h"
#include "runtime/fifo_mutex.h"
#include "support/blocking.h"

namespace varn::python {

inline constexpr std::chrono::milliseconds kSignalPollInterval{40};

class CallGil final : public BlockingHook {
 public:
  CallGil() noexcept : scope_(this) {}
  // Leaves the thread holding the lock again.
  ~CallGil() { acquire(); }
  CallGil(const CallGil&) = delete;
  CallGil& operator=(const CallGil&) = delete;

  void before_blocking() noexcept override { release(); }
  // kSignalPollInterval on the main thread, else zero (no polling).
  std::chrono::milliseconds poll_interval() const noexcept override;
  // Runs the pending signal handlers; true (lock kept, exception set) when
  // one raised.
  bool interrupted() noexcept override;

  // Gives up the lock now (before a wait the call knows of) unless already.
  void release() noexcept {
    if (saved_ == nullptr) saved_ = save_thread();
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

inline constexpr std::string_view kHeldAtExit =
    "the handle is in use by a thread that the program's end stopped; not waiting for it";

// Once the interpreter is finalising, a handle's lock that another thread
// holds is held for good: that thread is parked, or will be when it takes
// the interpreter lock back (program_end.h). A call made then (by a __del__
// or a finaliser) is refused rather than left waiting for ever: raises
// VARN-E040 kHeldAtExit (interpreter lock taken back) and throws Interrupted,
// which the method guard passes on as that error.
[[noreturn]] void refuse_held_at_exit(CallGil& gil);

// The one way a method takes a lock of a handle that a parked thread may
// hold: its `runtime` mutex and its flow slot. At once when the lock is free;
// refused with refuse_held_at_exit when it is taken and the interpreter is
// finalising; else after giving up the interpreter lock, the wait
// interruptible as the call's other waits are (Interrupted). Nothing else in
// the binding waits for these locks.
std::unique_lock<std::timed_mutex> take_handle_lock(std::timed_mutex& mutex, CallGil& gil);

template <typename T>
typename AsyncFifoMutex<T>::Guard take_handle_lock(AsyncFifoMutex<T>& mutex, CallGil& gil) {
  if (auto guard = mutex.try_lock()) return std::move(*guard);
  if (interpreter_finalising()) refuse_held_at_exit(gil);
  gil.release();
  return mutex.lock_blocking();  // polled through the call's blocking hook
}

// Notes the main thread's identity (interpreter lock held); the polling of
// waits is off until it has run.
bool note_main_thread();
// Forgets it (a fork child: async-signal-safe); the next note reads it anew.
void forget_main_thread() noexcept;

}  // namespace varn::python
