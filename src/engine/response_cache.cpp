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
  std::shared_ptr<const Json> replaced;
  auto it = entries_.find(args_hash);
  if (it == entries_.end()) {
    entries_.emplace(std::string(args_hash), Entry{std::move(payload), expiry});
  } else {
    replaced = std::exchange(it->second.payload, std::move(payload));
    it->second.expiry = expiry;
  }
  heap_.push_back(HeapItem{expiry, std::string(args_hash)});
  std::push_heap(heap_.begin(), heap_.end(), LaterFirst{});
  if (heap_.size() > 2 * entries_.size() + kHeapSlack) compact_heap();
  return replaced;
}

std::size_t MemoryCache::purge_expired(Instant now) {
  std::size_t removed = 0;
  while (!heap_.empty() && heap_.front().expiry <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), LaterFirst{});
    const auto it = entries_.find(heap_.back().key);
    // The entry may have been replaced with a later expiry, or removed by a
    // lookup; only an entry that is itself expired goes.
    if (it != entries_.end() && it->second.expiry <= now) {
      entries_.erase(it);
      ++removed;
    }
    heap_.pop_back();
  }
  return removed;
}

void MemoryCache::compact_heap() {
  heap_.clear();
  heap_.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) heap_.push_back(HeapItem{entry.expiry, key});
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
