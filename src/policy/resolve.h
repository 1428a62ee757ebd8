// Target resolution: which policy target key governs an outbound request.
// `Policy::resolve_target` (declared with Policy in policy/policy.h, built in
// resolve.cpp) tries four tiers in order: the LLM host map, an exact bare-host
// key, the most specific request pattern among the `[target]` keys
// (target_pattern.h), and last the host itself.
//
// This header holds the pieces that need no Policy: the LLM host map, the
// namespace prefixes, the rule search and `resolve_target_in`, the four tiers
// over any map of target keys, which `Policy::resolve_target` applies to its
// `target` map. Everything here is pure and cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/target_pattern.h"

namespace varn {

// One row of the LLM host map: a provider's public API host and the provider
// name that follows "llm:" in the resolved key.
struct LlmHostEntry {
  std::string_view host;
  std::string_view provider;
};

// The public API hosts of the LLM providers the front end knows, in the order
// `known_llm_host_pairs` lists them.
inline constexpr std::array<LlmHostEntry, 4> LLM_HOST_MAP = {{
    {"api.openai.com", "openai"},
    {"api.anthropic.com", "anthropic"},
    {"generativelanguage.googleapis.com", "google-genai"},
    {"aiplatform.googleapis.com", "google-genai"},
}};

// Regional AI-platform endpoints ("us-central1-aiplatform.googleapis.com")
// end in a hyphen and the row-4 host; they map to the row-4 provider. Not a
// row of the map and not listed by `known_llm_host_pairs`.
inline constexpr std::string_view kLlmHostSuffix = "-aiplatform.googleapis.com";
inline constexpr std::string_view kLlmSuffixProvider = "google-genai";

// The provider of a host by the map and the suffix rule: byte-exact, case-
// sensitive, not trimmed.
std::optional<std::string_view> llm_provider_for_host(std::string_view host) noexcept;

// A new list of the four (host, provider) rows, in table order.
std::vector<std::pair<std::string, std::string>> known_llm_host_pairs();

// `[target]` keys that begin with one of these (byte-exact) name targets that
// are not HTTP hosts ("llm:openai", "py:requests.get"); such a key never
// takes part in host resolution, and such a request host skips the exact-key
// tier.
inline constexpr std::array<std::string_view, 6> kNamespacePrefixes = {
    "py:", "ts:", "rs:", "llm:", "tool:", "mcp:",
};

bool has_namespace_prefix(std::string_view text) noexcept;

// Tier 3: the most specific rule among the `[target]` keys offered to it.
// Each key that does not begin with a namespace prefix, is not a bare-host
// key and parses is a rule (target_pattern.h); the answer is the first
// matching rule in `TargetPattern::precedence` order, that is the least
// matching rule, so no sorted list is kept and nothing is copied but the
// request. Built per call; the offered keys must outlive it.
class RuleSearch {
 public:
  RuleSearch(std::string_view method, std::string_view host,
             std::optional<std::string_view> scheme, std::optional<uint16_t> port,
             std::optional<std::string_view> path);

  void offer(std::string_view key);

  // The key of the winning rule, if any rule matched (a view of an offered key).
  std::optional<std::string_view> best() const noexcept;

 private:
  ResolutionRequest request_;
  std::string lowered_host_;  // reused for each key
  std::optional<RuleRank> best_;
};

// The four tiers over the keys of `targets`: any map from key text to
// anything with `find`, such as the policy's `target` map. The order in
// which it lists its keys does not matter. The result is "llm:" and a
// provider, one of the keys, or `host` unchanged. Never fails.
template <typename TargetMap>
std::string resolve_target_in(const TargetMap& targets, std::string_view method,
                              std::string_view host, std::optional<std::string_view> scheme,
                              std::optional<uint16_t> port,
                              std::optional<std::string_view> path) {
  if (auto provider = llm_provider_for_host(host)) {
    std::string key = "llm:";
    key += *provider;
    return key;
  }
  if (!has_namespace_prefix(host) && is_bare_host_key(host)) {
    typename TargetMap::key_type owned(host);
    if (targets.find(owned) != targets.end()) return std::string(std::move(owned));
  }
  RuleSearch search(method, host, scheme, port, path);
  for (const auto& [key, value] : targets) search.offer(key);
  if (auto best = search.best()) return std::string(*best);
  return std::string(host);
}

}  // namespace varn
