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
// Thread safety: the hook is the calling thread's own; scopes nest.
#pragma once

namespace varn {

class BlockingHook {
 public:
  // Called on the thread that is about to wait; may be called again before
  // later waits of the same scope.
  virtual void before_blocking() noexcept = 0;

 protected:
  ~BlockingHook() = default;
};

// Calls the calling thread's hook, if it has one.
void before_blocking() noexcept;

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
