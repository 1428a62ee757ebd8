#include "engine/policy_snapshot.h"

#include <utility>

namespace varn {

PolicySnapshot::PolicySnapshot(Policy decoded, std::uint64_t version_number)
    : policy(std::move(decoded)), version(version_number) {
  for (const auto& [key, entry] : policy.target) {
    named.emplace_hint(named.end(), key, policy.effective(key));
  }
  // The fallbacks are what Policy::effective gives a key that names no
  // entry: ask a policy that has the same defaults and no entries.
  Policy defaults_only;
  defaults_only.defaults = policy.defaults;
  llm_fallback = defaults_only.effective("llm:");
  outbound_fallback = defaults_only.effective("");
  auto persistent = [](const EffectivePolicy& effective) {
    return effective.cache && effective.cache->scope == CacheScope::persistent;
  };
  persistent_cache = persistent(llm_fallback) || persistent(outbound_fallback);
  for (const auto& [key, effective] : named) persistent_cache = persistent_cache || persistent(effective);
}

const EffectivePolicy& PolicySnapshot::effective(std::string_view key) const {
  if (auto it = named.find(key); it != named.end()) return it->second;
  return key.starts_with("llm:") ? llm_fallback : outbound_fallback;
}

const RetryPolicy& default_retry_policy() {
  // Never destroyed: calls may still run on the shared run time's workers
  // while the process exits.
  static const RetryPolicy& policy = *new RetryPolicy(RetryPolicy::default_policy());
  return policy;
}

}  // namespace varn
