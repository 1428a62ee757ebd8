// The grammars of the policy document's text values: durations ("250ms"),
// rates ("10/s"), backoff schedules ("exp(200ms, x2, max 30s, jitter)"),
// retry conditions ("5xx", "429") and journal locations ("file:x.db"), and
// PolicyParseError, the one error they all report.
//
// Every function here is pure: no state, no clock, no logging. The document
// decoder calls a grammar as soon as it has read a text member and reports a
// refusal at that member's path with the error's display text. Wherever a
// grammar trims or splits, white space is the Unicode White_Space set
// (support/text.h), never just ASCII.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace varn {

// A refused policy text. `literal` is the whole text exactly as the caller
// passed it (before any trimming), or a fixed placeholder ("(empty)",
// "(empty array)", "0") for an empty or zero value; `kind` names what was
// being read ("duration", "schedule", ...); `detail` optionally explains the
// rule that was broken. `kind` and `detail` always point at static texts.
struct PolicyParseError {
  std::string literal;
  std::string_view kind;
  std::optional<std::string_view> detail;

  // "unparseable {kind} literal: {literal}" without a detail,
  // "invalid {kind} literal: {literal} — {detail}" (U+2014) with one.
  std::string to_string() const;

  friend bool operator==(const PolicyParseError&, const PolicyParseError&) = default;
};

// A duration in whole milliseconds.
using DurationMs = std::uint64_t;

// `count` calls per `period_ms`; count is nonzero, period is 1000, 60000 or
// 3600000.
struct Rate {
  std::uint64_t count = 0;
  std::uint64_t period_ms = 0;

  friend bool operator==(const Rate&, const Rate&) = default;
};

enum class ScheduleKind : std::uint8_t { exp, fixed };

// One segment of a backoff schedule. An exp segment waits `delay` first and
// then grows by `factor` up to `max`, jittering when `jitter` is set; a fixed
// segment always waits `delay`, never jitters, and its `factor` and `max`
// mean nothing. `up_to` bounds the sum of this segment's waits before the
// schedule hands off to the next segment.
struct ScheduleSegment {
  std::optional<DurationMs> up_to;
  ScheduleKind kind = ScheduleKind::fixed;
  DurationMs delay = 0;
  double factor = 1.0;
  DurationMs max = std::numeric_limits<DurationMs>::max();
  bool jitter = false;

  friend bool operator==(const ScheduleSegment&, const ScheduleSegment&) = default;
};

// At least one segment; every segment but the last has `up_to`, the last
// has none (parse_schedule enforces both).
using RetrySchedule = std::vector<ScheduleSegment>;

// The kinds of retry condition, in their declared order. http_4xx and
// http_5xx are the texts "4xx" and "5xx"; status is a three-digit code.
enum class RetryConditionKind : std::uint8_t {
  conn,
  timeout,
  cancelled,
  other,
  http_4xx,
  http_5xx,
  status,
};

// One element of a retry policy's `on` list. `code` (100 to 599) is present
// exactly when `kind` is status.
struct RetryCondition {
  RetryConditionKind kind = RetryConditionKind::conn;
  std::optional<std::uint16_t> code;

  friend bool operator==(const RetryCondition&, const RetryCondition&) = default;
};

// "250ms", "30s", "2m", "1h" (trimmed; ASCII digits, exact unit). A value
// whose milliseconds do not fit in 64 bits is refused.
std::expected<DurationMs, PolicyParseError> parse_duration(std::string_view text);

// "10/s", "10 / sec", "+10/min", "1/hour".
std::expected<Rate, PolicyParseError> parse_rate(std::string_view text);

// Segments joined by "andThen", each optionally bounded by "upTo <duration>".
std::expected<RetrySchedule, PolicyParseError> parse_schedule(std::string_view text);

// One "exp(...)" or "fixed(...)" body, its tokens already joined by single
// blanks. Refusals carry `text` as literal (parse_schedule replaces it).
std::expected<ScheduleSegment, PolicyParseError> parse_schedule_segment(std::string_view text);

// "conn", "timeout", "cancelled", "other", "4xx", "5xx" or a three-digit
// status 100..599; exact, no trimming.
std::expected<RetryCondition, PolicyParseError> parse_retry_condition(std::string_view text);

// "file:" or "postgres://" followed by at least one character; gives the text
// unchanged (what it names is decided when the journal is opened).
std::expected<std::string, PolicyParseError> validate_journal_location(std::string_view text);

// The validators of the breaker and poll sections (validate_breaker_policy,
// validate_poll_until, validate_poll_policy) work on the section records and
// are declared beside them in policy/policy.h.

}  // namespace varn

template <>
struct fmt::formatter<varn::PolicyParseError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const varn::PolicyParseError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
