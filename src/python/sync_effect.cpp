/*
 * Runs each synchronous attempt with the interpreter lock taken back.
 */
#include "python/sync_effect.h"

#include "python/convert/effect_call.h"

namespace varn::python {

AttemptResult SyncEffectBridge::invoke(uint32_t attempt) {
  gil_.acquire();
  // While marked, an execute from the callable makes one direct attempt.
  InSyncEffect mark;
  return call_effect(callable_, attempt);
}

Task<AttemptResult> SyncEffectBridge::run_attempt(uint32_t attempt) { co_return invoke(attempt); }

}  // namespace varn::python
