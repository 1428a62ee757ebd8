// The response caches' pieces that live below the engine: a call's cache
// decision (CachePlan), the memory cache of one target (MemoryCache) with its
// purge, and the persistent cache's entry form (the payload envelope tagged
// "varn.cache/v1").
//
// The engine keeps one MemoryCache per target (in the target's state, under
// its lock), keyed by args_hash; together they are the engine's memory cache
// keyed by (target, args_hash). Entries leave only by expiring: a lookup of
// an expired key removes it, and the purge before every insert removes every
// expired entry of that target. An expiry min-heap beside the map lets the
// purge pop the expired entries instead of walking the cache.
//
// Payloads are shared and immutable (std::shared_ptr<const Json>), so that a
// hit copies a pointer under the lock and the payload itself outside it.
//
// Not thread-safe by itself.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/payload_envelope.h"
#include "policy/policy.h"
#include "runtime/clock.h"
#include "support/json.h"

namespace varn {

// The memory plan: the key (target, args_hash) and the cache's ttl. Both
// texts are views into the call's request, valid while the call runs.
struct MemoryCachePlan {
  std::string_view target;
  std::string_view args_hash;
  DurationMs ttl_ms = 0;
};

// The persistent plan: the journal key "{target}#{args_hash}" and the ttl.
// (A target that contains "#" makes the key ambiguous; stored journals rely
// on this form, so it stays.)
struct PersistentCachePlan {
  std::string key;
  DurationMs ttl_ms = 0;
};

// A call's cache decision: none (std::monostate), memory or persistent.
using CachePlan = std::variant<std::monostate, MemoryCachePlan, PersistentCachePlan>;

class MemoryCache {
 public:
  // The payload under `args_hash` when its expiry is later than `now`; an
  // expired entry is removed and gives nullptr, as does a missing one.
  std::shared_ptr<const Json> lookup(std::string_view args_hash, Instant now);

  // Stores `payload` under `args_hash` until `expiry`, replacing an entry of
  // that key; gives the replaced payload (nullptr when none), so that the
  // caller can release it outside its lock.
  std::shared_ptr<const Json> insert(std::string_view args_hash, std::shared_ptr<const Json> payload,
                                     Instant expiry);

  // Removes every entry whose expiry is at or before `now`; gives how many.
  std::size_t purge_expired(Instant now);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  struct Entry {
    std::shared_ptr<const Json> payload;
    Instant expiry;
    std::uint32_t slot;  // the slot of the heap item that carries this expiry
  };
  // One expiry of one key, the key kept in a slot. A key replaced before it
  // expired (or removed by a lookup) leaves its item behind; popping it finds
  // that the entry's slot is another one, or no entry, and only frees the
  // slot. Items are small and trivially movable, so the heap's sifts are
  // cheap even among many entries, and freed slots keep their texts'
  // storage for the next keys.
  struct HeapItem {
    Instant expiry;
    std::uint32_t slot;
  };
  struct LaterFirst {
    bool operator()(const HeapItem& a, const HeapItem& b) const noexcept { return a.expiry > b.expiry; }
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };

  std::uint32_t take_slot(std::string_view key);
  // Rebuilds the heap and the slots from the live entries when stale items
  // outnumber them.
  void compact_heap();

  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;
  std::vector<HeapItem> heap_;
  std::vector<std::string> slot_keys_;
  std::vector<std::uint32_t> free_slots_;
};

// Removes every entry of `cache` whose expiry is at or before `now`.
inline void purge_expired_cache_entries(MemoryCache& cache, Instant now) { cache.purge_expired(now); }

// The persistent cache entry of `payload` under the tag `schema` (the cache
// writes kCachePayloadSchema): the payload envelope's bytes, or the encoder's
// message ("depth limit exceeded", ...).
inline std::expected<std::vector<std::uint8_t>, std::string> encode_cache_payload(std::string_view schema,
                                                                                   const Json& payload) {
  return encode_payload_envelope(schema, payload);
}

// The payload of a persistent cache entry, or why it cannot be served:
// "messagepack decode failed: {reader's message}", or "unrecognized cache
// payload schema {tag}" with the tag quoted and escaped when it is not
// "varn.cache/v1".
std::expected<Json, std::string> decode_cache_payload(std::span<const std::uint8_t> bytes);

}  // namespace varn
