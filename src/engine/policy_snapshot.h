// PolicySnapshot: one accepted policy as the engine reads it, built whole by
// Engine::configure before it is published and never changed afterwards.
//
// Besides the typed policy (target resolution, on_nondeterminism) it holds
// the effective policy of every target key the document names and the two
// fallbacks that every other key gets ("llm:" keys: defaults.llm, then
// defaults.outbound; all others: defaults.outbound), so a call reads its
// target's aspects without merging layers or copying a retry policy. A
// snapshot is shared (std::shared_ptr<const PolicySnapshot>) and immutable, so
// a call that took its aspects keeps them whole across a later configure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "policy/policy.h"

namespace varn {

struct PolicySnapshot {
  // Built from a decoded policy, with the version the engine gives it.
  PolicySnapshot(Policy decoded, std::uint64_t version_number);

  // The effective policy of target key `key` (Policy::effective's answer).
  const EffectivePolicy& effective(std::string_view key) const;

  Policy policy;
  std::uint64_t version = 0;
  std::map<std::string, EffectivePolicy, std::less<>> named;  // keys of `target`
  EffectivePolicy llm_fallback;       // unnamed keys that begin with "llm:"
  EffectivePolicy outbound_fallback;  // every other unnamed key
  // Whether some target's calls may read or write the persistent response
  // cache (the journal) on their way.
  bool persistent_cache = false;
};

// The retry policy of a call whose layers set none, built once.
const RetryPolicy& default_retry_policy();

}  // namespace varn
