// The typed policy document: every record and enumeration of the document
// that `configure` accepts, its decoder `deserialize_policy` and the
// validators of the breaker and poll sections (policy.cpp), and the
// operations that read a decoded policy: the effective policy of a target
// (policy_effective.cpp) and target resolution (resolve.cpp). The retry
// section and its arithmetic are retry_policy.h's.
//
// A decoded Policy holds only parsed values (every text value has been run
// through its grammar) and owns all its texts, lists and maps; it keeps no
// reference to the JSON value it came from. The engine keeps one behind its
// policy lock and replaces it as a whole on every successful configure.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/error_code.h"
#include "policy/decode_error.h"
#include "policy/grammar.h"
#include "policy/retry_policy.h"
#include "support/json.h"

namespace varn {

// Enumerations of the document. Each value is written as its name, exactly;
// the declared order is the order of the names in "unknown variant" messages.
enum class CacheScope : std::uint8_t { memory, persistent };
enum class CacheMode : std::uint8_t { always, dev, off };
enum class CacheKeySource : std::uint8_t { args, url };
enum class NondeterminismResponse : std::uint8_t { fail, warn, branch };
enum class OnBusy : std::uint8_t { skip, wait, fail };

// The breaker section: count mode sets `failures`; rate mode sets `window`
// and `failure_rate` (in (0, 1]), optionally `min_calls`.
struct BreakerPolicy {
  std::optional<std::uint64_t> failures;
  DurationMs cooldown = 15000;
  std::optional<DurationMs> window;
  std::optional<double> failure_rate;
  std::optional<std::uint32_t> min_calls;

  friend bool operator==(const BreakerPolicy&, const BreakerPolicy&) = default;
};

// The breaker section as the decoder reads it, before validate_breaker_policy
// accepted its mode: the same fields and values, so the same record.
using BreakerPolicyDe = BreakerPolicy;

// How responses of a target are cached: for how long (`ttl`), where
// (`scope`), when (`mode`) and keyed by what (`key`). Read by the engine's
// response caches.
struct CachePolicy {
  std::optional<DurationMs> ttl;
  CacheScope scope = CacheScope::memory;
  CacheMode mode = CacheMode::always;
  CacheKeySource key = CacheKeySource::args;

  friend bool operator==(const CachePolicy&, const CachePolicy&) = default;
};

// Carried for the front end; the core never reads it.
struct IdempotencyPolicy {
  std::string header;

  friend bool operator==(const IdempotencyPolicy&, const IdempotencyPolicy&) = default;
};

// The `until` section: polling ends when the response body's member `field`
// holds one of `terminal`. Once validated, both are non-empty.
struct PollUntil {
  std::string field;
  std::vector<std::string> terminal;

  friend bool operator==(const PollUntil&, const PollUntil&) = default;
};

// The `until` section as the decoder reads it, before validate_poll_until.
using PollUntilRaw = PollUntil;

// The poll section: `until` already validated; once the whole section is
// validated, `interval` is nonzero (`deadline` may be 0).
struct PollPolicy {
  DurationMs interval = 0;
  DurationMs deadline = 0;
  PollUntil until;

  friend bool operator==(const PollPolicy&, const PollPolicy&) = default;
};

// The poll section as the decoder reads it, before validate_poll_policy.
using PollPolicyRaw = PollPolicy;

// The policy of one target, or of a defaults layer. Every aspect is optional;
// Policy::effective takes each aspect whole from the first layer that sets it.
struct TargetPolicy {
  std::optional<DurationMs> timeout;
  std::optional<RetryPolicy> retry;
  std::optional<BreakerPolicy> breaker;
  std::optional<Rate> rate;
  std::optional<CachePolicy> cache;
  std::optional<IdempotencyPolicy> idempotency;
  std::optional<PollPolicy> poll;
  std::optional<std::vector<std::string>> fallback;
  std::optional<std::string> budget;

  friend bool operator==(const TargetPolicy&, const TargetPolicy&) = default;
};

// The two fallback layers: `llm` for "llm:" keys, then `outbound` for all.
struct Defaults {
  std::optional<TargetPolicy> outbound;
  std::optional<TargetPolicy> llm;

  friend bool operator==(const Defaults&, const Defaults&) = default;
};

// One named rule of `flows.match`: the command line it matches. Carried for
// the front end; the core never reads it.
struct FlowMatchRule {
  std::vector<std::string> argv;

  friend bool operator==(const FlowMatchRule&, const FlowMatchRule&) = default;
};

// How durable flows behave. The core reads only `on_nondeterminism` (through
// the engine); the other members are carried for the front end.
struct FlowsPolicy {
  std::vector<std::string> entrypoints;
  NondeterminismResponse on_nondeterminism = NondeterminismResponse::fail;
  OnBusy on_busy = OnBusy::skip;
  std::optional<std::map<std::string, FlowMatchRule, std::less<>>> match;

  friend bool operator==(const FlowsPolicy&, const FlowsPolicy&) = default;
};

// Where telemetry would go. Decoded and validated, never acted on by the
// core.
struct TelemetryPolicy {
  std::optional<std::string> otlp_endpoint;
  bool console = true;

  friend bool operator==(const TelemetryPolicy&, const TelemetryPolicy&) = default;
};

// The merged policy of one target key: each aspect an owned copy taken whole
// from the first layer that sets it (target entry, defaults.llm for "llm:"
// keys, defaults.outbound), so it stays valid after the policy lock is
// released and after a later configure replaces the policy.
struct EffectivePolicy {
  std::optional<DurationMs> timeout;
  std::optional<RetryPolicy> retry;
  std::optional<BreakerPolicy> breaker;
  std::optional<Rate> rate;
  std::optional<CachePolicy> cache;
  std::optional<IdempotencyPolicy> idempotency;
  std::optional<PollPolicy> poll;

  friend bool operator==(const EffectivePolicy&, const EffectivePolicy&) = default;
};

// The policy document. `target` is ordered by the bytes of its keys, which
// are free text (hosts, host patterns, namespaced keys such as "llm:openai").
struct Policy {
  Defaults defaults;
  std::map<std::string, TargetPolicy, std::less<>> target;
  std::optional<FlowsPolicy> flows;
  std::optional<std::string> journal;  // a validated journal location, as written
  std::optional<TelemetryPolicy> telemetry;

  // The effective policy of target key `key`. Pure; the caller holds the
  // policy lock for reading.
  EffectivePolicy effective(std::string_view key) const;

  // The target key that governs an outbound request: "llm:" and a provider,
  // a `target` key, or the host unchanged. Never fails.
  std::string resolve_target(std::string_view method, std::string_view host,
                             std::optional<std::string_view> scheme, std::optional<std::uint16_t> port,
                             std::optional<std::string_view> path) const;

  friend bool operator==(const Policy&, const Policy&) = default;
};

// Decodes a policy document strictly: a mapping (member form) or an array
// (the fields in declaration order); the first failure ends decoding and is
// returned with its path. Pure.
std::expected<Policy, PolicyDecodeError> deserialize_policy(const Json& document);

// Refuses a breaker section that sets only one of `window` and
// `failure_rate` without `failures`, or `min_calls` with neither `failures`
// nor both rate fields. The refusal is a plain message, not a parse error.
std::expected<BreakerPolicy, std::string> validate_breaker_policy(const BreakerPolicyDe& section);

// Refuses an empty `field` (literal "(empty)"), then an empty `terminal`
// (literal "(empty array)").
std::expected<PollUntil, PolicyParseError> validate_poll_until(PollUntilRaw section);

// Refuses an `interval` of 0 ("invalid poll.interval literal: 0 — must be a
// nonzero duration"); a 0 `deadline` is accepted.
std::expected<PollPolicy, PolicyParseError> validate_poll_policy(PollPolicyRaw section);

}  // namespace varn
