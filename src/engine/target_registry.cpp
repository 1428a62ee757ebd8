#include "engine/target_registry.h"

namespace varn {

namespace {

std::atomic<std::uint64_t> g_next_registry_serial{1};

// The entries this thread found last, per registry: a thread that calls the
// same few targets again and again finds them without hashing the key or
// taking a shard lock. A slot names its registry by serial number, never
// reused, so a slot of a registry that is gone matches nothing.
struct RecentEntry {
  std::uint64_t registry = 0;
  std::string key;
  TargetEntry* entry = nullptr;
};
constexpr std::size_t kRecentSlots = 4;
thread_local RecentEntry t_recent[kRecentSlots];
thread_local std::size_t t_recent_next = 0;

}  // namespace

TargetRegistry::TargetRegistry() : serial_(g_next_registry_serial.fetch_add(1, std::memory_order_relaxed)) {}

TargetEntry& TargetRegistry::entry(std::string_view key) {
  for (auto& recent : t_recent) {
    if (recent.registry == serial_ && recent.key == key) return *recent.entry;
  }
  TargetEntry& found = lookup(key);
  RecentEntry& slot = t_recent[t_recent_next++ % kRecentSlots];
  slot.registry = serial_;
  slot.key.assign(key);
  slot.entry = &found;
  return found;
}

TargetEntry& TargetRegistry::lookup(std::string_view key) {
  const std::size_t hash = KeyHash{}(key);
  auto entries = shards_[shard_of(hash)].entries.lock();
  auto it = entries->find(key);
  if (it == entries->end()) {
    auto created = std::make_unique<TargetEntry>(std::string(key), poisoned_);
    it = entries->emplace(created->key(), std::move(created)).first;
  }
  return *it->second;
}

TargetEntry* TargetRegistry::find(std::string_view key) {
  const std::size_t hash = KeyHash{}(key);
  auto entries = shards_[shard_of(hash)].entries.lock();
  auto it = entries->find(key);
  return it == entries->end() ? nullptr : it->second.get();
}

}  // namespace varn
