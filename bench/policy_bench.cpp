// Costs of the two policy reads on every intercepted call: the effective
// policy of a target key (the engine copies it under its policy read lock)
// and target resolution (the front end asks before it builds each request),
// over a policy of 100 targets shaped like a real one: bare hosts, host
// patterns with and without methods, paths and ports, and namespaced keys.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>

#include "policy/policy.h"

namespace varn {
namespace {

TargetPolicy layer(std::uint32_t seed) {
  TargetPolicy t;
  t.timeout = 1000 + seed;
  RetryPolicy retry = RetryPolicy::default_policy();
  retry.attempts = 2 + seed % 3;
  t.retry = retry;
  if (seed % 2 == 0) t.cache = CachePolicy{60000, CacheScope::memory, CacheMode::always, CacheKeySource::args};
  if (seed % 3 == 0) {
    BreakerPolicy b;
    b.failures = 5;
    t.breaker = b;
  }
  if (seed % 5 == 0) t.idempotency = IdempotencyPolicy{"Idempotency-Key"};
  return t;
}

// 100 keys: 40 bare hosts, 15 wildcard hosts, 15 method+path rules, 10
// path rules, 10 port rules, 10 namespaced keys.
Policy hundred_targets() {
  Policy policy;
  policy.defaults.outbound = layer(1);
  policy.defaults.llm = layer(2);
  std::uint32_t seed = 0;
  auto add = [&](std::string key) { policy.target.emplace(std::move(key), layer(++seed)); };
  for (int i = 0; i < 40; ++i) add("svc" + std::to_string(i) + ".example.com");
  for (int i = 0; i < 15; ++i) add("*.zone" + std::to_string(i) + ".internal");
  for (int i = 0; i < 15; ++i) add("POST api" + std::to_string(i) + ".example.com/v1/*");
  for (int i = 0; i < 10; ++i) add("files" + std::to_string(i) + ".example.org/upload/*");
  for (int i = 0; i < 10; ++i) add("db" + std::to_string(i) + ".example.net:8443");
  for (int i = 0; i < 5; ++i) add("llm:provider" + std::to_string(i));
  for (int i = 0; i < 5; ++i) add("tool:search" + std::to_string(i));
  return policy;
}

const Policy& policy() {
  static const Policy p = hundred_targets();
  return p;
}

void BM_Effective(benchmark::State& state, std::string key) {
  const Policy& p = policy();
  for (auto _ : state) {
    EffectivePolicy e = p.effective(key);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK_CAPTURE(BM_Effective, target_entry, std::string("svc17.example.com"));
BENCHMARK_CAPTURE(BM_Effective, llm_key_with_entry, std::string("llm:provider3"));
BENCHMARK_CAPTURE(BM_Effective, defaults_only, std::string("unknown.example.com"));

struct Request {
  std::string method;
  std::string host;
  std::optional<std::string> scheme;
  std::optional<std::string> path;
};

void BM_Resolve(benchmark::State& state, Request r) {
  const Policy& p = policy();
  std::optional<std::string_view> scheme, path;
  if (r.scheme) scheme = *r.scheme;
  if (r.path) path = *r.path;
  for (auto _ : state) {
    std::string key = p.resolve_target(r.method, r.host, scheme, std::nullopt, path);
    benchmark::DoNotOptimize(key);
  }
}
// Tier 1: a known LLM host.
BENCHMARK_CAPTURE(BM_Resolve, llm_host, Request{"POST", "api.anthropic.com", "https", "/v1/messages"});
// Tier 2: an exact bare-host key.
BENCHMARK_CAPTURE(BM_Resolve, bare_host_key, Request{"GET", "svc17.example.com", "https", "/health"});
// Tier 3: every rule is built and tried; one with a method and path wins.
BENCHMARK_CAPTURE(BM_Resolve, pattern_match, Request{"post", "API7.example.com", "https", "/v1/chat"});
// Tier 3: a wildcard host, no method, no path.
BENCHMARK_CAPTURE(BM_Resolve, wildcard_host, Request{"GET", "node-4.zone12.internal", "http", std::nullopt});
// No rule matches: the host comes back after the full walk.
BENCHMARK_CAPTURE(BM_Resolve, no_match, Request{"GET", "www.unrelated.test", "https", "/"});
// A host that needs the Unicode case mapping, not only ASCII.
BENCHMARK_CAPTURE(BM_Resolve, no_match_unicode_host,
                  Request{"GET", "\xc3\x84PFEL.example.de", "https", "/"});

}  // namespace
}  // namespace varn
