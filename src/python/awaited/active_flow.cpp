/*
 * Counts, per thread and event loop, the awaited calls that hold or wait for a flow's slot, and
 * refuses blocking waits on such a loop's own thread. A LoopClaim adds to its thread-and-loop
 * entry when made and subtracts on release, erasing the entry at zero; the blocking methods check
 * for a live entry through refuse_wait_on_own_loop.
 */
#include "python/awaited/active_flow.h"

#include <algorithm>

#include <fmt/format.h>

#include "python/convert/core_error.h"

namespace varn::python {

LoopClaim::LoopClaim(std::shared_ptr<ActiveFlowSlot> slot, InboxRef loop)
    : slot_(std::move(slot)), loop_(std::move(loop)), thread_(std::this_thread::get_id()) {
  std::lock_guard lock(slot_->claims_mutex);
  auto& claims = slot_->claims;
  auto it = std::find_if(claims.begin(), claims.end(),
                         [&](const auto& claim) { return claim.thread == thread_ && claim.loop == loop_.get(); });
  // A second claim by the same thread and loop bumps the count to 2 instead of adding an entry.
  if (it != claims.end()) {
    ++it->count;
  } else {
    claims.push_back({thread_, loop_.get(), 1});
  }
}

void LoopClaim::release() noexcept {
  // Default-made or moved-from claims have no slot, so release does nothing and may run twice.
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->claims_mutex);
    auto& claims = slot_->claims;
    auto it = std::find_if(claims.begin(), claims.end(),
                           [&](const auto& claim) { return claim.thread == thread_ && claim.loop == loop_.get(); });
    if (it != claims.end() && --it->count == 0) claims.erase(it);
  }
  // The inbox reference is dropped only after its entry is erased, keeping the stored loop pointer
  // valid while counted.
  slot_.reset();
  loop_.reset();
}

bool claimed_by_this_thread(ActiveFlowSlot& slot) {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(slot.claims_mutex);
  return std::any_of(slot.claims.begin(), slot.claims.end(),
                     [&](const auto& claim) { return claim.thread == me && !claim.loop->closed(); });
}

bool refuse_wait_on_own_loop(ActiveFlowSlot& slot, std::string_view method) {
  // The atomic load comes first, so the claims mutex is taken only while a flow is open.
  if (!slot.open.load(std::memory_order_acquire) || !claimed_by_this_thread(slot)) return false;
  raise_varn_error(ErrorCode::E040,
                   fmt::format("{} called on the event loop's thread while an awaited step of the open flow is "
                               "running; await that step first",
                               method));
  return true;
}

}  // namespace varn::python
