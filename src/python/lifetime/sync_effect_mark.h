// The thread's mark "inside a synchronous effect": set by the synchronous
// effect bridge around each attempt (sync_effect.h) and by the interpreter
// lock's signal polling around the handlers it runs (call_gil.h), so that a
// call made there runs once, directly. A thread-local: each thread reads and
// sets its own.
#pragma once

namespace varn::python {

// True while the calling thread runs a synchronous effect of this module
// (nested effects restore the earlier value rather than clearing it).
bool in_sync_effect() noexcept;

// Sets the thread's in-effect mark for its lifetime, then restores it, also
// when the effect call unwinds.
class InSyncEffect {
 public:
  InSyncEffect() noexcept;
  ~InSyncEffect();
  InSyncEffect(const InSyncEffect&) = delete;
  InSyncEffect& operator=(const InSyncEffect&) = delete;

 private:
  bool previous_;
};

}  // namespace varn::python
