/*
 * Maps an outbound request's host to a known LLM provider and finds the `target` key pattern that
 * governs a request. llm_provider_for_host tries the exact hosts of LLM_HOST_MAP first, then the
 * shared suffix. A RuleSearch is built once per request and offered candidate keys one by one,
 * keeping the best-ranked key that matches; best() then returns it. Policy::resolve_target passes
 * its own target map to resolve_target_in.
 */
#include "policy/resolve.h"

#include <algorithm>

#include "policy/policy.h"

namespace varn {

std::optional<std::string_view> llm_provider_for_host(std::string_view host) noexcept {
  // One comparison at most per length class: the map's hosts have distinct
  // lengths (14, 17, 25, 33), and only hosts of 26 bytes or more can carry
  // the suffix.
  switch (host.size()) {
    // Each case label is the length of one map host, so the hosts must keep distinct lengths: two
    // equal lengths would make duplicate case labels, which does not compile.
    case LLM_HOST_MAP[0].host.size():
      if (host == LLM_HOST_MAP[0].host) return LLM_HOST_MAP[0].provider;
      break;
    case LLM_HOST_MAP[1].host.size():
      if (host == LLM_HOST_MAP[1].host) return LLM_HOST_MAP[1].provider;
      break;
    case LLM_HOST_MAP[2].host.size():
      if (host == LLM_HOST_MAP[2].host) return LLM_HOST_MAP[2].provider;
      break;
    case LLM_HOST_MAP[3].host.size():
      if (host == LLM_HOST_MAP[3].host) return LLM_HOST_MAP[3].provider;
      break;
    default:
      break;
  }
  if (host.size() >= kLlmHostSuffix.size() && host.ends_with(kLlmHostSuffix)) {
    return kLlmSuffixProvider;
  }
  return std::nullopt;
}

// Owned copies of every host and provider pair, in LLM_HOST_MAP's order.
std::vector<std::pair<std::string, std::string>> known_llm_host_pairs() {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(LLM_HOST_MAP.size());
  for (const auto& entry : LLM_HOST_MAP) {
    pairs.emplace_back(std::string(entry.host), std::string(entry.provider));
  }
  return pairs;
}

bool has_namespace_prefix(std::string_view text) noexcept {
  return std::any_of(kNamespacePrefixes.begin(), kNamespacePrefixes.end(),
                     [text](std::string_view prefix) { return text.starts_with(prefix); });
}

RuleSearch::RuleSearch(std::string_view method, std::string_view host,
                       std::optional<std::string_view> scheme, std::optional<uint16_t> port,
                       std::optional<std::string_view> path)
    : request_(ResolutionRequest::make(method, host, scheme, port, path)) {}

void RuleSearch::offer(std::string_view key) {
  if (has_namespace_prefix(key)) return;
  auto parts = TargetKeyParts::split(key);
  if (!parts) return;
  // A key that names only a host, with no method, port, path or '*', is not taken by this search.
  const bool bare = !parts->method && !parts->port && !parts->path &&
                    key.find('*') == std::string_view::npos;
  if (bare) return;
  // The cheap refusals first, before the host is lower-cased.
  if (parts->method && *parts->method != request_.method) return;
  if (parts->port && request_.port != parts->port) return;
  // The lowered host is written into lowered_host_, a member buffer reused by every offer, and
  // parts->host then views that buffer, so the match has to happen within this call.
  unicode_to_lower_into(parts->host, lowered_host_);
  parts->host = lowered_host_;
  if (!parts->matches(request_)) return;
  const RuleRank rank = RuleRank::of(key, parts->method.has_value());
  // A lower rank wins. Because the comparison is strict, on an equal rank the key offered first is
  // kept.
  if (!best_ || rank < *best_) best_ = rank;
}

std::optional<std::string_view> RuleSearch::best() const noexcept {
  // Empty when no offered key matched.
  if (!best_) return std::nullopt;
  return best_->key;
}

std::string Policy::resolve_target(std::string_view method, std::string_view host,
                                   std::optional<std::string_view> scheme,
                                   std::optional<std::uint16_t> port,
                                   std::optional<std::string_view> path) const {
  return resolve_target_in(target, method, host, scheme, port, path);
}

}  // namespace varn
