// The policy document's records as decoder schemas and the record-specific
// checks (breaker mode, poll sections, failure_rate range).
#include "policy/policy.h"

#include "policy/decode.h"
#include "support/unexpected_text.h"

namespace varn {

// Accepts the section unchanged when its mode is consistent. BreakerPolicyDe and BreakerPolicy are
// one type, so the accepted value is the decoded section itself.
std::expected<BreakerPolicy, std::string> validate_breaker_policy(const BreakerPolicyDe& section) {
  const bool failures = section.failures.has_value();
  const bool window = section.window.has_value();
  const bool rate = section.failure_rate.has_value();
  const bool min_calls = section.min_calls.has_value();
  // If either rate field is set, then `failures` or both rate fields must be set; otherwise only
  // `min_calls` without `failures` is refused. Traced: {window: 60s} alone is refused, {window,
  // failure_rate} and {failures, window} pass, an empty section passes, and {min_calls: 10} alone
  // is refused.
  const bool valid = (window || rate) ? (failures || (window && rate)) : !(min_calls && !failures);
  if (!valid) {
    return std::unexpected(std::string(
        "breaker rate mode requires both `window` and `failure_rate` (count mode sets `failures` instead)"));
  }
  return section;
}

std::expected<PollUntil, PolicyParseError> validate_poll_until(PollUntilRaw section) {
  // `field` is checked before `terminal`, so a section with both empty is reported with literal
  // "(empty)" and kind "poll until.field".
  if (section.field.empty()) return std::unexpected(PolicyParseError{"(empty)", "poll until.field", std::nullopt});
  if (section.terminal.empty()) {
    return std::unexpected(PolicyParseError{"(empty array)", "poll until.terminal", std::nullopt});
  }
  return section;
}

std::expected<PollPolicy, PolicyParseError> validate_poll_policy(PollPolicyRaw section) {
  // Only the interval is checked; a 0 `deadline` passes, and the section comes back as it was
  // read.
  if (section.interval == 0) {
    return std::unexpected(PolicyParseError{"0", "poll.interval", "must be a nonzero duration"});
  }
  return section;
}

namespace {

using decode::boolean;
using decode::checked;
using decode::enumeration;
using decode::f64;
using decode::grammar;
using decode::list_of;
using decode::map_of;
using decode::nonzero_u32;
using decode::nonzero_u64;
using decode::nullable;
using decode::Reader;
using decode::Record;
using decode::record;
using decode::text;

// A duration text read through parse_duration, shared by every duration member below.
Reader<DurationMs> duration() { return grammar(&parse_duration); }

// failure_rate: any number, then the (0, 1] range.
Reader<double> deserialize_failure_rate() {
  // f64 accepts any number first. The negated test then refuses anything outside (0, 1], NaN
  // included, because every comparison with NaN is false. Example: 0 and 1.5 are refused, while
  // 0.25 and 1 are kept.
  return checked(f64(), [](double value) -> std::expected<double, std::string> {
    if (!(value > 0.0 && value <= 1.0)) {
      return std::unexpected(fmt::format("breaker.failure_rate must be greater than 0 and at most 1 (got {})",
                                         plain_decimal(value)));
    }
    return value;
  });
}

// Each schema accessor here builds its record once, on its first call, as a function-local static
// and returns it by reference, so records nested through record(...) stay alive for the rest of
// the program.
const Record<RetryPolicy>& retry_policy() {
  // Absent members are taken one by one from the default policy.
  static const Record<RetryPolicy> schema = std::move(
      Record<RetryPolicy>("RetryPolicy", &RetryPolicy::default_policy)
          .field("attempts", &RetryPolicy::attempts, nonzero_u32())
          .field("schedule", &RetryPolicy::schedule, grammar(&parse_schedule))
          .field("on", &RetryPolicy::on, list_of(grammar(&parse_retry_condition))));
  return schema;
}

// The four mode members accept null and are then left unset; `cooldown` takes only a duration
// text. The mode rule is not applied here but where target_policy wraps this record in
// validate_breaker_policy.
const Record<BreakerPolicyDe>& breaker_policy() {
  static const Record<BreakerPolicyDe> schema = std::move(
      Record<BreakerPolicyDe>("BreakerPolicyDe")
          .field("failures", &BreakerPolicyDe::failures, nullable(nonzero_u64()))
          .field("cooldown", &BreakerPolicyDe::cooldown, duration())
          .field("window", &BreakerPolicyDe::window, nullable(duration()))
          .field("failure_rate", &BreakerPolicyDe::failure_rate, nullable(deserialize_failure_rate()))
          .field("min_calls", &BreakerPolicyDe::min_calls, nullable(nonzero_u32())));
  return schema;
}

// Each enumeration accepts exactly the listed names; of these members only `ttl` may be null.
const Record<CachePolicy>& cache_policy() {
  static const Record<CachePolicy> schema = std::move(
      Record<CachePolicy>("CachePolicy")
          .field("ttl", &CachePolicy::ttl, nullable(duration()))
          .field("scope", &CachePolicy::scope,
                 enumeration<CacheScope>({{"memory", CacheScope::memory}, {"persistent", CacheScope::persistent}}))
          .field("mode", &CachePolicy::mode,
                 enumeration<CacheMode>(
                     {{"always", CacheMode::always}, {"dev", CacheMode::dev}, {"off", CacheMode::off}}))
          .field("key", &CachePolicy::key,
                 enumeration<CacheKeySource>({{"args", CacheKeySource::args}, {"url", CacheKeySource::url}})));
  return schema;
}

const Record<IdempotencyPolicy>& idempotency_policy() {
  static const Record<IdempotencyPolicy> schema = std::move(
      Record<IdempotencyPolicy>("IdempotencyPolicy").required("header", &IdempotencyPolicy::header, text()));
  return schema;
}

const Record<PollUntilRaw>& poll_until() {
  // Both members are required, but an empty `field` or an empty `terminal` list still decodes
  // here; validate_poll_until refuses those.
  static const Record<PollUntilRaw> schema =
      std::move(Record<PollUntilRaw>("PollUntilRaw")
                    .required("field", &PollUntilRaw::field, text())
                    .required("terminal", &PollUntilRaw::terminal, list_of(text())));
  return schema;
}

// A zero `interval` still decodes here. validate_poll_policy, applied where target_policy reads
// `poll`, is what refuses it.
const Record<PollPolicyRaw>& poll_policy() {
  // `until` is validated as soon as it is read, so its refusal comes before
  // the check of the whole section.
  static const Record<PollPolicyRaw> schema = std::move(
      Record<PollPolicyRaw>("PollPolicyRaw")
          .required("interval", &PollPolicyRaw::interval, duration())
          .required("deadline", &PollPolicyRaw::deadline, duration())
          .required("until", &PollPolicyRaw::until, checked(record(poll_until()), &validate_poll_until)));
  return schema;
}

const Record<TargetPolicy>& target_policy() {
  // Used for each `target` entry and for both defaults layers. Every aspect accepts null, and the
  // breaker and poll records go through their validators right after they are decoded.
  static const Record<TargetPolicy> schema = std::move(
      Record<TargetPolicy>("TargetPolicy")
          .field("timeout", &TargetPolicy::timeout, nullable(duration()))
          .field("retry", &TargetPolicy::retry, nullable(record(retry_policy())))
          .field("breaker", &TargetPolicy::breaker,
                 nullable(checked(record(breaker_policy()), &validate_breaker_policy)))
          .field("rate", &TargetPolicy::rate, nullable(grammar(&parse_rate)))
          .field("cache", &TargetPolicy::cache, nullable(record(cache_policy())))
          .field("idempotency", &TargetPolicy::idempotency, nullable(record(idempotency_policy())))
          .field("poll", &TargetPolicy::poll, nullable(checked(record(poll_policy()), &validate_poll_policy)))
          .field("fallback", &TargetPolicy::fallback, nullable(list_of(text())))
          .field("budget", &TargetPolicy::budget, nullable(text())));
  return schema;
}

const Record<Defaults>& defaults() {
  // Both layers accept null; each is a full target policy, so Policy::effective can take aspects
  // from them whole.
  static const Record<Defaults> schema =
      std::move(Record<Defaults>("Defaults")
                    .field("outbound", &Defaults::outbound, nullable(record(target_policy())))
                    .field("llm", &Defaults::llm, nullable(record(target_policy()))));
  return schema;
}

const Record<FlowMatchRule>& flow_match_rule() {
  // `argv` is required and read as a list of texts; nothing checks its length.
  static const Record<FlowMatchRule> schema =
      std::move(Record<FlowMatchRule>("FlowMatchRule").required("argv", &FlowMatchRule::argv, list_of(text())));
  return schema;
}

const Record<FlowsPolicy>& flows_policy() {
  // The two enumerations accept only the listed names; `match` maps free-text rule names to
  // FlowMatchRule records and may be null.
  static const Record<FlowsPolicy> schema = std::move(
      Record<FlowsPolicy>("FlowsPolicy")
          .field("entrypoints", &FlowsPolicy::entrypoints, list_of(text()))
          .field("on_nondeterminism", &FlowsPolicy::on_nondeterminism,
                 enumeration<NondeterminismResponse>({{"fail", NondeterminismResponse::fail},
                                                      {"warn", NondeterminismResponse::warn},
                                                      {"branch", NondeterminismResponse::branch}}))
          .field("on_busy", &FlowsPolicy::on_busy,
                 enumeration<OnBusy>({{"skip", OnBusy::skip}, {"wait", OnBusy::wait}, {"fail", OnBusy::fail}}))
          .field("match", &FlowsPolicy::match, nullable(map_of(record(flow_match_rule())))));
  return schema;
}

const Record<TelemetryPolicy>& telemetry_policy() {
  static const Record<TelemetryPolicy> schema =
      std::move(Record<TelemetryPolicy>("TelemetryPolicy")
                    .field("otlp_endpoint", &TelemetryPolicy::otlp_endpoint, nullable(text()))
                    .field("console", &TelemetryPolicy::console, boolean()));
  return schema;
}

const Record<Policy>& policy() {
  // The top-level record. `defaults` and `target` do not accept null, while `flows`, `journal` and
  // `telemetry` do; a journal text goes through validate_journal_location and is kept as written.
  static const Record<Policy> schema = std::move(
      Record<Policy>("Policy")
          .field("defaults", &Policy::defaults, record(defaults()))
          .field("target", &Policy::target, map_of(record(target_policy())))
          .field("flows", &Policy::flows, nullable(record(flows_policy())))
          .field("journal", &Policy::journal, nullable(grammar(&validate_journal_location)))
          .field("telemetry", &Policy::telemetry, nullable(record(telemetry_policy()))));
  return schema;
}

}  // namespace

std::expected<Policy, PolicyDecodeError> deserialize_policy(const Json& document) {
  // Each decode gets its own empty path, which read takes by reference; the returned error carries
  // the path of the first failure.
  FieldPath path;
  return policy().read(document, path);
}

}  // namespace varn
