// The synchronous effect bridge: the Effect the engine runs for a call of
// `execute`. Each attempt takes the interpreter lock back (when the call had
// given it up at a wait), marks the thread as running a synchronous effect,
// calls the Python callable and reads its result; it completes without
// suspending. The lock stays with the thread afterwards until the call's
// next real wait.
#pragma once

#include "python/convert/py_ref.h"

#include "python/lifetime/call_gil.h"
#include "python/lifetime/sync_effect_mark.h"
#include "records/effect.h"

namespace varn::python {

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
