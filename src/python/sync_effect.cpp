#include "python/sync_effect.h"

#include "python/convert/effect_call.h"

namespace varn::python {
namespace {

thread_local bool thread_in_sync_effect = false;

}  // namespace

bool in_sync_effect() noexcept { return thread_in_sync_effect; }

InSyncEffect::InSyncEffect() noexcept : previous_(thread_in_sync_effect) { thread_in_sync_effect = true; }

InSyncEffect::~InSyncEffect() { thread_in_sync_effect = previous_; }

AttemptResult SyncEffectBridge::invoke(uint32_t attempt) {
  gil_.acquire();
  InSyncEffect mark;
  return call_effect(callable_, attempt);
}

Task<AttemptResult> SyncEffectBridge::run_attempt(uint32_t attempt) { co_return invoke(attempt); }

}  // namespace varn::python
