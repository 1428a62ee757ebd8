// The engine's per-target state: one TargetEntry per target key, created the
// first time a call touches the target and never removed, kept in a registry
// sharded by the key's hash.
//
// Why sharded, with a lock per entry: one state mutex for every target,
// taken several times per call, serialises all calls of an engine. Here a
// call finds its entry once (Engine::begin_call, under one shard's lock) and
// then takes only that entry's lock for its counters (and, later, its
// breaker, rate bucket and memory cache), so calls of different targets
// never meet on a lock. Entries are stable: a reference stays valid for the
// engine's life.
//
// "state lock poisoned" stays engine-wide: every shard and entry lock shares
// one poisoned flag, set when a holder leaves its critical section by an
// exception, and every later locker of any of them gets InternalError.
//
// Lock order: a shard lock is never taken while an entry lock is held. A
// walk of all targets (for_each_target) takes every shard lock in index
// order, then every entry lock in key order, and holds them all while it
// reads, so it sees one consistent snapshot.
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/breaker.h"
#include "engine/rate_limiter.h"
#include "engine/response_cache.h"
#include "policy/policy.h"
#include "support/poison_lock.h"

namespace varn {

inline constexpr std::string_view kStateLockPoisoned = "state lock poisoned";

// Apart by this much, two values never share a cache line (nor the pair of
// lines that x86 processors fetch together).
inline constexpr std::size_t kCacheLine = 128;

// The seven counters of one target, in report order of the Parts that change
// them.
struct TargetStats {
  std::uint64_t calls = 0;       // calls that reached Engine::begin_call
  std::uint64_t attempts = 0;    // attempts of the effect
  std::uint64_t retries = 0;     // backoff waits between attempts
  std::uint64_t successes = 0;   // calls that ended ok, cache hits included
  std::uint64_t failures = 0;    // calls that ended in error, rejections included
  std::uint64_t cache_hits = 0;  // calls served from a response cache
  std::uint64_t throttled = 0;   // calls that waited for the rate limit

  friend bool operator==(const TargetStats&, const TargetStats&) = default;
};

// Everything the engine keeps about one target, under the entry's lock.
// The breaker entry, the rate bucket and the memory cache of the target go
// here too; each is created by its own first use, as the report must tell
// "no entry" from "an entry that is closed".
struct TargetState {
  TargetStats stats;

  // The target's effective policy under the policy snapshot with
  // `policy_version` (0: none read yet). Refreshed by the first call after a
  // configure; calls share it, so a call never copies a policy.
  std::uint64_t policy_version = 0;
  std::shared_ptr<const EffectivePolicy> policy;

  // The breaker, created by the first admission under a breaker policy.
  std::optional<BreakerEntry> breaker;
  // The token bucket; not primed until the first throttle step under a rate
  // policy.
  RateLimiter rate;
  // The target's part of the memory cache, keyed by args_hash.
  MemoryCache memory_cache;
};

// The lock of one target's state: its critical sections are a few counter
// updates (never a wait, an allocation-heavy step or an emission), so a
// test-and-set lock that spins briefly and then yields its time slice costs
// one atomic exchange where a mutex costs two atomic operations and a call.
class StateSpinLock {
 public:
  void lock() noexcept {
    for (;;) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();  // the holder may have lost its processor
        }
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// One target's entry: its key and its state, on cache lines of its own so
// that calls of different targets never write to a shared line.
class alignas(kCacheLine) TargetEntry {
 public:
  TargetEntry(std::string key, SharedPoison& poisoned) : key_(std::move(key)), state_(poisoned) {}
  TargetEntry(const TargetEntry&) = delete;
  TargetEntry& operator=(const TargetEntry&) = delete;

  const std::string& key() const noexcept { return key_; }

  // Takes the entry's lock ("state lock poisoned" when the engine's state is).
  using Guard = PoisonMutex<TargetState, StateSpinLock, SharedPoison::Ref>::Guard;
  Guard lock() { return state_.lock(); }

  // In a child of fork(): frees the lock a parent thread may have held.
  void forget_holder_after_fork() noexcept { state_.forget_holders_after_fork(); }

 private:
  const std::string key_;
  PoisonMutex<TargetState, StateSpinLock, SharedPoison::Ref> state_;
};

class TargetRegistry {
 public:
  static constexpr std::size_t kShards = 64;

  TargetRegistry();
  TargetRegistry(const TargetRegistry&) = delete;
  TargetRegistry& operator=(const TargetRegistry&) = delete;

  // The entry of `key`, created (zeroed) when missing. The reference stays
  // valid for the registry's life. A thread's recent lookups are answered
  // from a small per-thread cache without a lock (entries are never removed,
  // so a cached one stays right). Checks no poisoning itself: every use of
  // the entry goes through its lock.
  TargetEntry& entry(std::string_view key);

  // The entry of `key` if any call touched the target.
  TargetEntry* find(std::string_view key);

  // Calls fn(const std::string& key, TargetState& state) for every target
  // in ascending byte order of the keys, with every shard and entry lock
  // held for the whole walk: nothing is half counted in what fn sees. fn
  // must not call back into the registry or the engine's call path.
  template <typename Fn>
  void for_each_target(Fn&& fn);

  // The poisoned flag that every state lock of this registry shares.
  SharedPoison& poisoned_flag() noexcept { return poisoned_; }

  // In a child of fork(), before any use there: frees every shard and
  // entry lock (threads of the parent that held one are not here). The
  // targets and their counters stay.
  void forget_holders_after_fork() noexcept {
    for (auto& shard : shards_) {
      for (auto& [key, entry] : shard.entries.forget_holders_after_fork()) entry->forget_holder_after_fork();
    }
  }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  struct Shard {
    explicit Shard(SharedPoison& poisoned) : entries(poisoned) {}
    PoisonMutex<std::unordered_map<std::string, std::unique_ptr<TargetEntry>, KeyHash, std::equal_to<>>,
                std::mutex, SharedPoison::Ref>
        entries;
  };

  static std::size_t shard_of(std::size_t hash) noexcept {
    // The low bits also pick the bucket inside the shard's map; the high ones
    // are as good and independent of it.
    return (hash >> 32 ^ hash >> 16) % kShards;
  }

  template <std::size_t... I>
  static std::array<Shard, kShards> make_shards(SharedPoison& poisoned, std::index_sequence<I...>) {
    return {{(static_cast<void>(I), Shard(poisoned))...}};
  }

  // Finds or creates the entry under its shard's lock.
  TargetEntry& lookup(std::string_view key);

  const std::uint64_t serial_;  // names this registry in the threads' caches of recent entries
  SharedPoison poisoned_{std::string(kStateLockPoisoned)};
  std::array<Shard, kShards> shards_ = make_shards(poisoned_, std::make_index_sequence<kShards>{});
};

template <typename Fn>
void TargetRegistry::for_each_target(Fn&& fn) {
  using ShardGuard = decltype(shards_[0].entries.lock());
  std::vector<ShardGuard> shard_locks;
  shard_locks.reserve(kShards);
  for (auto& shard : shards_) shard_locks.push_back(shard.entries.lock());
  std::vector<TargetEntry*> all;
  for (auto& held : shard_locks) {
    for (auto& [key, entry] : *held) all.push_back(entry.get());
  }
  std::sort(all.begin(), all.end(),
            [](const TargetEntry* a, const TargetEntry* b) { return a->key() < b->key(); });
  using EntryGuard = TargetEntry::Guard;
  std::vector<EntryGuard> entry_locks;
  entry_locks.reserve(all.size());
  for (TargetEntry* entry : all) entry_locks.push_back(entry->lock());
  for (std::size_t i = 0; i < all.size(); ++i) fn(all[i]->key(), *entry_locks[i]);
}

}  // namespace varn
