/*
 * Backs the in-effect mark with one thread-local flag; each scope saves the value it found, so
 * nested scopes unwind back to it.
 */
#include "python/lifetime/sync_effect_mark.h"

namespace varn::python {
namespace {

thread_local bool thread_in_sync_effect = false;

}  // namespace

bool in_sync_effect() noexcept { return thread_in_sync_effect; }

InSyncEffect::InSyncEffect() noexcept : previous_(thread_in_sync_effect) { thread_in_sync_effect = true; }

InSyncEffect::~InSyncEffect() { thread_in_sync_effect = previous_; }

}  // namespace varn::python
