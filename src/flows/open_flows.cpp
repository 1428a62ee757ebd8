#include "flows/open_flows.h"

#include <pthread.h>

#include <map>
#include <mutex>
#include <utility>

#include "support/internal_error.h"

namespace varn {

// The register: which claim holds each (store, holder, flow id). Never
// destroyed, so a handle released while the process ends still finds it.
struct OpenFlows {
  using Holders = std::map<std::array<std::string, 3>, OpenFlowClaim*>;

  std::mutex mutex;
  Holders holders;
  // The lease generation each flow was left under by a handle that went
  // without completing it, until an entry takes the flow again.
  std::map<std::array<std::string, 3>, int64_t> left;

  static OpenFlows& get() {
    static OpenFlows* const instance = [] {
      auto* made = new OpenFlows;
      // Held across fork(), so the child gets the register whole; the child
      // then starts with none.
      if (int failed = pthread_atfork(&lock_before_fork, &unlock_in_parent, &clear_in_child)) {
        throw InternalError("pthread_atfork failed for the open flows register (" + std::to_string(failed) + ")");
      }
      return made;
    }();
    return *instance;
  }

  static void lock_before_fork() noexcept { get().mutex.lock(); }
  static void unlock_in_parent() noexcept { get().mutex.unlock(); }
  static void clear_in_child() noexcept {
    OpenFlows& open = get();
    open.holders.clear();
    open.left.clear();
    open.mutex.unlock();
  }

  // Whether `claim` may still hold its flow: once another claim holds it,
  // never again.
  static bool still_held(OpenFlowClaim& claim, Holders::iterator it, Holders::iterator end) {
    if (it != end && it->second != &claim) claim.displaced_ = true;
    return !claim.displaced_;
  }
};

std::shared_ptr<OpenFlowClaim> OpenFlowClaim::take(std::string store, std::string holder, std::string flow_id,
                                                   std::shared_ptr<OpenFlowClaim> replacing) {
  OpenFlows& open = OpenFlows::get();
  std::shared_ptr<OpenFlowClaim> claim(new OpenFlowClaim(std::move(store), std::move(holder), std::move(flow_id)));
  std::lock_guard lock(open.mutex);
  auto [it, inserted] = open.holders.try_emplace(claim->key_, claim.get());
  if (inserted) {
    if (auto was = open.left.find(claim->key_); was != open.left.end()) claim->superseding_ = was->second;
    return claim;
  }
  OpenFlowClaim* current = it->second;
  if (current == replacing.get()) {
    claim->superseding_ = current->generation_;
    claim->replacing_ = std::move(replacing);  // displaced by enter_for
    return claim;
  }
  // A holder still entering has no monitor yet: it holds the flow.
  if (!current->monitor_ || !current->monitor_->expired(current->lease_)) return nullptr;
  current->displaced_ = true;
  claim->superseding_ = current->generation_;
  it->second = claim.get();
  return claim;
}

bool OpenFlowClaim::enter_for(std::shared_ptr<HeartbeatMonitor> monitor, Ttl lease, int64_t generation) {
  OpenFlows& open = OpenFlows::get();
  std::shared_ptr<OpenFlowClaim> replacing;  // released after the lock: its end takes the lock
  std::lock_guard lock(open.mutex);
  monitor_ = std::move(monitor);
  lease_ = lease;
  generation_ = generation;
  // This entry's lease replaced whatever generation the flow was left under.
  if (auto was = open.left.find(key_); was != open.left.end() && was->second < generation) open.left.erase(was);
  replacing = std::move(replacing_);
  auto [it, inserted] = open.holders.try_emplace(key_, this);
  if (inserted || it->second == this) return !displaced_;
  if (replacing && it->second == replacing.get()) {
    replacing->displaced_ = true;
    it->second = this;
    return true;
  }
  displaced_ = true;
  return false;
}

bool OpenFlowClaim::keep(bool lease_lost) {
  OpenFlows& open = OpenFlows::get();
  std::lock_guard lock(open.mutex);
  auto it = open.holders.find(key_);
  if (!OpenFlows::still_held(*this, it, open.holders.end())) return false;
  if (lease_lost) {
    if (it != open.holders.end()) open.holders.erase(it);
    if (generation_) open.left.insert_or_assign(key_, *generation_);
    return false;
  }
  if (it == open.holders.end()) open.holders.try_emplace(key_, this);
  return true;
}

void OpenFlowClaim::release(bool left_open) noexcept {
  OpenFlows& open = OpenFlows::get();
  std::shared_ptr<OpenFlowClaim> replacing;  // released after the lock: its end takes the lock
  std::lock_guard lock(open.mutex);
  replacing = std::move(replacing_);
  auto it = open.holders.find(key_);
  const bool holding = !displaced_ && it != open.holders.end() && it->second == this;
  displaced_ = true;
  if (!holding) return;
  open.holders.erase(it);
  try {
    if (left_open && generation_) {
      open.left.insert_or_assign(key_, *generation_);
    } else {
      open.left.erase(key_);
    }
  } catch (...) {
    // Out of memory: the flow's lease then lapses before it is entered again.
  }
}

}  // namespace varn
