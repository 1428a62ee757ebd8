#include "policy/grammar.h"

#include <charconv>
#include <cstddef>
#include <system_error>

#include "support/connection_text.h"
#include "support/text.h"

namespace varn {
namespace {

constexpr std::string_view kDuration = "duration";
constexpr std::string_view kRate = "rate";
constexpr std::string_view kSchedule = "schedule";
constexpr std::string_view kRetryCondition = "retry condition";
constexpr std::string_view kJournalLocation = "journal location";

constexpr std::string_view kUpToRule =
    "`upTo` must bound every segment except the last, and never the last (an unbounded segment "
    "never hands off; a bounded tail would leave attempts without a wait — cap total retrying "
    "with `attempts`)";

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

PolicyParseError refuse(std::string_view literal, std::string_view kind) {
  return PolicyParseError{std::string(literal), kind, std::nullopt};
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a non-empty run of ASCII digits that makes up all of `digits` as an
// unsigned 64-bit decimal; none on overflow or on any other byte.
std::optional<std::uint64_t> read_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kU64Max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The value of a factor text that the caller has already checked against the
// decimal grammar (no leading '+'). from_chars leaves its output untouched on
// overflow and underflow, so the magnitude is judged from the text: a value
// that does not fit reads as an infinity, one too small to hold as zero, both
// signed, as a decimal parse of the same text would.
double read_checked_float(std::string_view text) {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) return value;
  const bool negative = !text.empty() && text.front() == '-';
  std::size_t i = negative ? 1 : 0;
  // Decimal exponent of the first nonzero digit of the mantissa, plus the
  // written exponent (saturating: only its sign and size matter here).
  long long magnitude = 0;
  long long int_digits = 0;
  bool seen_point = false;
  bool seen_nonzero = false;
  long long leading_zero_fraction = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      seen_point = true;
      continue;
    }
    if (!seen_point) {
      if (seen_nonzero || text[i] != '0') {
        seen_nonzero = true;
        ++int_digits;
      }
    } else if (!seen_nonzero) {
      if (text[i] == '0') {
        ++leading_zero_fraction;
      } else {
        seen_nonzero = true;
      }
    }
  }
  magnitude = int_digits > 0 ? int_digits : -leading_zero_fraction;
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exponent < 1'000'000'000LL) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  const double result = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -result : result;
}

// The decimal notation of a factor: an optional sign, then digits with an
// optional point (one digit at least) and an optional exponent, or one of
// inf, infinity and nan in any case. Nothing may follow.
std::optional<double> read_factor(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && is_ascii_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars takes no '+'; keep a '-' so the sign of zero survives.
  return read_checked_float(text.front() == '+' ? text.substr(1) : text);
}

// Splits at every ',' (no trimming).
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

std::optional<ScheduleSegment> read_exp_segment(std::string_view inner) {
  std::vector<std::string_view> pieces = split_commas(inner);
  for (auto& piece : pieces) piece = trim_white_space(piece);
  if (pieces.size() < 2) return std::nullopt;

  ScheduleSegment segment;
  segment.kind = ScheduleKind::exp;
  const auto delay = parse_duration(pieces[0]);
  if (!delay) return std::nullopt;
  segment.delay = *delay;

  if (!pieces[1].starts_with('x')) return std::nullopt;
  const auto factor = read_factor(pieces[1].substr(1));
  if (!factor) return std::nullopt;
  segment.factor = *factor;

  for (std::size_t i = 2; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (piece == "jitter") {
      segment.jitter = true;
    } else if (piece.starts_with("max ")) {
      const auto max = parse_duration(piece.substr(4));
      if (!max) return std::nullopt;
      segment.max = *max;
    } else {
      return std::nullopt;
    }
  }
  return segment;
}

}  // namespace

std::string PolicyParseError::to_string() const {
  if (detail) return fmt::format("invalid {} literal: {} \u2014 {}", kind, literal, *detail);
  return fmt::format("unparseable {} literal: {}", kind, literal);
}

std::expected<DurationMs, PolicyParseError> parse_duration(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  std::size_t digits = 0;
  while (digits < trimmed.size() && is_ascii_digit(trimmed[digits])) ++digits;
  const auto number = read_u64(trimmed.substr(0, digits));
  if (!number) return std::unexpected(refuse(text, kDuration));

  const std::string_view unit = trimmed.substr(digits);
  std::uint64_t multiplier = 0;
  if (unit == "ms") {
    multiplier = 1;
  } else if (unit == "s") {
    multiplier = 1000;
  } else if (unit == "m") {
    multiplier = 60'000;
  } else if (unit == "h") {
    multiplier = 3'600'000;
  } else {
    return std::unexpected(refuse(text, kDuration));
  }
  // A duration whose milliseconds do not fit is outside the grammar's range:
  // refused rather than silently shortened.
  if (*number > kU64Max / multiplier) return std::unexpected(refuse(text, kDuration));
  return *number * multiplier;
}

std::expected<Rate, PolicyParseError> parse_rate(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  const std::size_t slash = trimmed.find('/');
  if (slash == std::string_view::npos) return std::unexpected(refuse(text, kRate));

  std::string_view count_text = trim_white_space(trimmed.substr(0, slash));
  if (count_text.starts_with('+')) count_text.remove_prefix(1);
  const auto count = read_u64(count_text);
  if (!count || *count == 0) return std::unexpected(refuse(text, kRate));

  const std::string_view unit = trim_white_space(trimmed.substr(slash + 1));
  std::uint64_t period = 0;
  if (unit == "s" || unit == "sec") {
    period = 1000;
  } else if (unit == "min") {
    period = 60'000;
  } else if (unit == "h" || unit == "hour") {
    period = 3'600'000;
  } else {
    return std::unexpected(refuse(text, kRate));
  }
  return Rate{*count, period};
}

std::expected<ScheduleSegment, PolicyParseError> parse_schedule_segment(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  std::optional<ScheduleSegment> segment;
  if (trimmed.size() >= 5 && trimmed.starts_with("exp(") && trimmed.ends_with(')')) {
    segment = read_exp_segment(trimmed.substr(4, trimmed.size() - 5));
  } else if (trimmed.size() >= 7 && trimmed.starts_with("fixed(") && trimmed.ends_with(')')) {
    if (const auto delay = parse_duration(trimmed.substr(6, trimmed.size() - 7))) {
      segment = ScheduleSegment{};
      segment->kind = ScheduleKind::fixed;
      segment->delay = *delay;
    }
  }
  if (!segment) return std::unexpected(refuse(text, kSchedule));
  return *segment;
}

std::expected<RetrySchedule, PolicyParseError> parse_schedule(std::string_view text) {
  const std::vector<std::string_view> tokens = split_white_space(text);
  if (tokens.empty()) return std::unexpected(refuse(text, kSchedule));

  // Segments are the token runs between "andThen" tokens; none may be empty.
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [begin, end) into tokens
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= tokens.size(); ++i) {
    if (i == tokens.size() || tokens[i] == "andThen") {
      if (i == begin) return std::unexpected(refuse(text, kSchedule));
      runs.emplace_back(begin, i);
      begin = i + 1;
    }
  }

  RetrySchedule schedule;
  schedule.reserve(runs.size());
  std::string body;
  for (const auto& [first, last] : runs) {
    std::size_t body_end = last;
    std::optional<DurationMs> up_to;
    for (std::size_t i = first; i < last; ++i) {
      if (tokens[i] != "upTo") continue;
      // "upTo" must follow a body and be followed by exactly one duration.
      if (i == first || i + 2 != last) return std::unexpected(refuse(text, kSchedule));
      const auto bound = parse_duration(tokens[i + 1]);
      if (!bound) return std::unexpected(refuse(text, kSchedule));
      up_to = *bound;
      body_end = i;
      break;
    }
    body.clear();
    for (std::size_t i = first; i < body_end; ++i) {
      if (i != first) body.push_back(' ');
      body.append(tokens[i]);
    }
    auto segment = parse_schedule_segment(body);
    if (!segment) return std::unexpected(refuse(text, kSchedule));
    segment->up_to = up_to;
    schedule.push_back(*segment);
  }

  for (std::size_t i = 0; i < schedule.size(); ++i) {
    const bool last = i + 1 == schedule.size();
    if (schedule[i].up_to.has_value() == last) {
      return std::unexpected(PolicyParseError{std::string(text), kSchedule, kUpToRule});
    }
  }
  return schedule;
}

std::expected<RetryCondition, PolicyParseError> parse_retry_condition(std::string_view text) {
  if (text == "conn") return RetryCondition{RetryConditionKind::conn, std::nullopt};
  if (text == "timeout") return RetryCondition{RetryConditionKind::timeout, std::nullopt};
  if (text == "cancelled") return RetryCondition{RetryConditionKind::cancelled, std::nullopt};
  if (text == "other") return RetryCondition{RetryConditionKind::other, std::nullopt};
  if (text == "4xx") return RetryCondition{RetryConditionKind::http_4xx, std::nullopt};
  if (text == "5xx") return RetryCondition{RetryConditionKind::http_5xx, std::nullopt};
  if (text.size() == 3) {
    if (const auto code = read_u64(text); code && *code >= 100 && *code <= 599) {
      return RetryCondition{RetryConditionKind::status, static_cast<std::uint16_t>(*code)};
    }
  }
  return std::unexpected(refuse(text, kRetryCondition));
}

std::expected<std::string, PolicyParseError> validate_journal_location(std::string_view text) {
  constexpr std::string_view kFile = "file:";
  constexpr std::string_view kPostgres = "postgres://";
  if ((text.starts_with(kFile) && text.size() > kFile.size()) ||
      (text.starts_with(kPostgres) && text.size() > kPostgres.size())) {
    return std::string(text);
  }
  // A refused URL (postgresql://, say) may carry a password: it is shown as
  // a connection string is, never whole.
  if (text.find("://") != std::string_view::npos) {
    return std::unexpected(refuse(redact_connection_string(text), kJournalLocation));
  }
  return std::unexpected(refuse(text, kJournalLocation));
}

}  // namespace varn
