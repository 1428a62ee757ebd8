// The per-thread blocking hook: called right before the calling thread waits
// for something outside itself (a run time parking with nothing to run, a
// FIFO lock held by another, a journal operation, a feed flush). The binding
// installs one on a Python thread for the length of a call, so the thread
// keeps the interpreter lock while the call can go on without waiting and
// gives it up at the first real wait; without a hook nothing happens.
//
//   struct ReleaseLock final : BlockingHook { void before_blocking() noexcept override { ... } };
//   ReleaseLock hook;
//   BlockingHookScope scope(&hook);   // this thread, until the scope ends
//   ... before_blocking();            // in the waiting code
//
// A hook may also make the thread's waits interruptible: a wait that can be
// abandoned (a run time parking, a FIFO lock) then wakes every
// poll_interval() to ask interrupted(), and when that says yes it abandons
// what it waited for and throws Interrupted. The binding uses this on the
// main thread to run Python's signal handlers during a call's waits.
//
// Thread safety: the hook is the calling thread's own; scopes nest.
#pragma once

#include <chrono>
#include <exception>

namespace varn {

class BlockingHook {
 public:
  // Called on the thread that is about to wait; may be called again before
  // later waits of the same scope.
  virtual void before_blocking() noexcept = 0;
  // How often an interruptible wait asks interrupted(); zero: never.
  virtual std::chrono::milliseconds poll_interval() const noexcept { return std::chrono::milliseconds::zero(); }
  // Called during a wait, with nothing of the waiting code locked; true
  // ends the wait with Interrupted.
  virtual bool interrupted() noexcept { return false; }

 protected:
  ~BlockingHook() = default;
};

// Thrown by an interruptible wait that its thread's hook interrupted; what
// the thread waited for has been given up (a queue left, a task cancelled).
class Interrupted final : public std::exception {
 public:
  const char* what() const noexcept override { return "wait interrupted"; }
};

// Calls the calling thread's hook, if it has one.
void before_blocking() noexcept;

// The calling thread's poll interval (zero without a hook or polling).
std::chrono::milliseconds wait_poll_interval() noexcept;

// Whether the calling thread has a hook: it holds something it gives up
// before it waits.
bool has_blocking_hook() noexcept;

// How many threads are inside a scope with a hook now (a relaxed reading;
// nested scopes count their thread once).
int hooked_threads() noexcept;

// Asks the calling thread's hook whether its wait must end.
bool wait_interrupted() noexcept;

// Installs `hook` (null: none) on the calling thread until the scope ends,
// then puts back the hook it replaced.
class BlockingHookScope {
 public:
  explicit BlockingHookScope(BlockingHook* hook) noexcept;
  ~BlockingHookScope();
  BlockingHookScope(const BlockingHookScope&) = delete;
  BlockingHookScope& operator=(const BlockingHookScope&) = delete;

 private:
  BlockingHook* previous_;
};

}  // namespace varn
