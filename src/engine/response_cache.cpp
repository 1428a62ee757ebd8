#include "engine/response_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "support/unexpected_text.h"

namespace varn {

namespace {

// Stale heap items allowed beyond the live entries before a rebuild; the
// rebuild walks every entry, so it runs only after as many replacements.
constexpr std::size_t kHeapSlack = 64;

}  // namespace

std::shared_ptr<const Json> MemoryCache::lookup(std::string_view args_hash, Instant now) {
  const auto it = entries_.find(args_hash);
  if (it == entries_.end()) return nullptr;
  if (now < it->second.expiry) return it->second.payload;
  entries_.erase(it);  // its heap item is popped by a later purge
  return nullptr;
}

std::shared_ptr<const Json> MemoryCache::insert(std::string_view args_hash, std::shared_ptr<const Json> payload,
                                                Instant expiry) {
  const std::uint32_t slot = take_slot(args_hash);
  heap_.push_back(HeapItem{expiry, slot});
  std::push_heap(heap_.begin(), heap_.end(), LaterFirst{});
  std::shared_ptr<const Json> replaced;
  auto it = entries_.find(args_hash);
  if (it == entries_.end()) {
    entries_.emplace(std::string(args_hash), Entry{std::move(payload), expiry, slot});
  } else {
    replaced = std::exchange(it->second.payload, std::move(payload));
    it->second.expiry = expiry;
    it->second.slot = slot;
  }
  if (heap_.size() > 2 * entries_.size() + kHeapSlack) compact_heap();
  return replaced;
}

std::size_t MemoryCache::purge_expired(Instant now) {
  std::size_t removed = 0;
  while (!heap_.empty() && heap_.front().expiry <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), LaterFirst{});
    const HeapItem item = heap_.back();
    heap_.pop_back();
    // Only the entry whose latest expiry this is goes; a key replaced since,
    // or already removed by a lookup, stays as it is.
    const auto it = entries_.find(slot_keys_[item.slot]);
    if (it != entries_.end() && it->second.slot == item.slot) {
      entries_.erase(it);
      ++removed;
    }
    free_slots_.push_back(item.slot);
  }
  return removed;
}

std::uint32_t MemoryCache::take_slot(std::string_view key) {
  if (!free_slots_.empty()) {
    const std::uint32_t slot = free_slots_.back();
    free_slots_.pop_back();
    slot_keys_[slot].assign(key);
    return slot;
  }
  slot_keys_.emplace_back(key);
  return static_cast<std::uint32_t>(slot_keys_.size() - 1);
}

void MemoryCache::compact_heap() {
  heap_.clear();
  free_slots_.clear();
  slot_keys_.clear();
  heap_.reserve(entries_.size());
  slot_keys_.reserve(entries_.size());
  for (auto& [key, entry] : entries_) {
    entry.slot = static_cast<std::uint32_t>(slot_keys_.size());
    slot_keys_.push_back(key);
    heap_.push_back(HeapItem{entry.expiry, entry.slot});
  }
  std::make_heap(heap_.begin(), heap_.end(), LaterFirst{});
}

std::expected<Json, std::string> decode_cache_payload(std::span<const std::uint8_t> bytes) {
  auto envelope = read_payload_envelope(bytes, kCachePayloadStruct);
  if (!envelope) return std::unexpected(fmt::format("messagepack decode failed: {}", envelope.error()));
  if (envelope->schema != kCachePayloadSchema) {
    return std::unexpected(fmt::format("unrecognized cache payload schema {}", quoted_text(envelope->schema)));
  }
  return std::move(envelope->payload);
}

}  // namespace varn
