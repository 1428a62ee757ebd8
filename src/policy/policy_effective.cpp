// The effective policy of a target key: each aspect taken whole from the
// first of three layers that sets it (the key's own `target` entry,
// `defaults.llm` for "llm:" keys, `defaults.outbound`). Layers are never
// merged field by field: a target's breaker that sets only `cooldown` hides
// the outbound breaker entirely.

#include "policy/policy.h"

namespace varn {

namespace {

// Copies the aspect `member` from the first layer that sets it.
template <typename Member>
auto first_set(Member TargetPolicy::*member, const TargetPolicy* entry, const TargetPolicy* llm,
               const TargetPolicy* outbound) -> std::remove_cvref_t<decltype(entry->*member)> {
  for (const TargetPolicy* layer : {entry, llm, outbound}) {
    if (layer != nullptr && (layer->*member).has_value()) return layer->*member;
  }
  return std::nullopt;
}

}  // namespace

EffectivePolicy Policy::effective(std::string_view key) const {
  const TargetPolicy* entry = nullptr;
  if (auto it = target.find(key); it != target.end()) entry = &it->second;
  // Case-sensitive, and a key shorter than four bytes never qualifies.
  const TargetPolicy* llm =
      key.starts_with("llm:") && defaults.llm.has_value() ? &*defaults.llm : nullptr;
  const TargetPolicy* outbound = defaults.outbound.has_value() ? &*defaults.outbound : nullptr;

  EffectivePolicy result;
  result.timeout = first_set(&TargetPolicy::timeout, entry, llm, outbound);
  result.retry = first_set(&TargetPolicy::retry, entry, llm, outbound);
  result.breaker = first_set(&TargetPolicy::breaker, entry, llm, outbound);
  result.rate = first_set(&TargetPolicy::rate, entry, llm, outbound);
  result.cache = first_set(&TargetPolicy::cache, entry, llm, outbound);
  result.idempotency = first_set(&TargetPolicy::idempotency, entry, llm, outbound);
  result.poll = first_set(&TargetPolicy::poll, entry, llm, outbound);
  return result;
}

}  // namespace varn
