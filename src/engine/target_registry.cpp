#include "engine/target_registry.h"

namespace varn {

TargetEntry& TargetRegistry::entry(std::string_view key) {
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
