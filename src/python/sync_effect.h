// The synchronous effect bridge: the Effect the engine runs for a call of
// `execute`. Each attempt takes the interpreter lock back (when the call had
// given it up at a wait), marks the thread as running a synchronous effect,
// calls the Python callable and reads its result; it completes without
// suspending. The lock stays with the thread afterwards until the call's
// next real wait.
#pragma once

#include "python/convert/py_ref.h"

#include "python/lifetime/call_gil.h"
#include "records/effect.h"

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

class SyncEffectBridge final : public Effect {
 public:
  // `callable` is borrowed: the call that made the bridge holds a reference
  // for longer than the bridge lives.
  SyncEffectBridge(PyObject* callable, CallGil& gil) noexcept : callable_(callable), gil_(gil) {}

  Task<AttemptResult> run_attempt(uint32_t attempt) override;
  bool is_synchronous() const noexcept override { return true; }

  // The body of run_attempt, for callers that need no task.
  AttemptResult invoke(uint32_t attempt);

 private:
  PyObject* callable_;
  CallGil& gil_;
};

}  // namespace varn::python
