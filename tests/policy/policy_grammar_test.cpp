/*
 * Checks the grammar for policy literals (durations, rates, retry schedules, retry conditions,
 * journal locations) and the validators for breaker and poll sections. Each parser returns a
 * result with `has_value()`, `*` and `error()`. A refusal holds a `PolicyParseError` whose text
 * reads "unparseable <kind> literal: <text>", or "invalid <kind> literal: <text> — <reason>" when
 * a reason is given. Accepted inputs are compared against exact values. Refused inputs are
 * compared against the exact message, so each refusal also shows that the input text comes back
 * unchanged, or masked where it may hold a credential.
 */
#include "policy/grammar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "policy/policy.h"
#include "policy_segments.h"

namespace varn {
namespace {

using testing::exp_segment;
using testing::fixed_segment;

// Used both as the cap an `exp` segment gets when it names no `max` and as the upper edge in the
// overflow cases.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The exact reason that follows the em dash when a schedule parses but its `upTo` placement breaks
// the rule; the tests build the expected message by concatenating it.
const std::string kUpToRule =
    "`upTo` must bound every segment except the last, and never the last (an unbounded segment "
    "never hands off; a bounded tail would leave attempts without a wait \u2014 cap total retrying "
    "with `attempts`)";

// The third field picks the form: without a reason the text says "unparseable", with one it says
// "invalid" and appends the reason. `fmt::format` gives the same text as `to_string`, and an empty
// literal still leaves the space after the colon.
TEST(PolicyParseError, DisplaysBothForms) {
  EXPECT_EQ((PolicyParseError{"5 sec", "duration", std::nullopt}).to_string(), "unparseable duration literal: 5 sec");
  EXPECT_EQ((PolicyParseError{"0", "poll.interval", "must be a nonzero duration"}).to_string(),
            "invalid poll.interval literal: 0 \u2014 must be a nonzero duration");
  EXPECT_EQ(fmt::format("{}", PolicyParseError{"", "journal location", std::nullopt}),
            "unparseable journal location literal: ");
}

// Leading zeros are accepted, and Unicode white space (no-break space, ideographic space, line
// separator) is trimmed from both ends. The edge cases sit exactly at 2^64-1 ms: 18446744073709551
// s × 1000 = 18446744073709551000 fits, and 307445734561825 m × 60000 = 18446744073709500000 fits.
TEST(Duration, ParsesEveryUnitAfterTrimmingUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::uint64_t ms;
  } cases[] = {
      {"0ms", 0},
      {"250ms", 250},
      {"007s", 7000},
      {" 30s ", 30000},
      {"\u00a0\u300030s\u2028", 30000},
      {"\t1h\n", 3600000},
      {"2m", 120000},
      {"18446744073709551615ms", kU64Max},
      {"18446744073709551s", 18446744073709551000ULL},
      {"307445734561825m", 307445734561825ULL * 60000},
      {"5124095576030h", 5124095576030ULL * 3600000},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_duration(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.ms) << c.text;
  }
}

// The literal comes back untrimmed, even for " 5 s ". Overflow is refused both when the digits
// exceed 64 bits and when the ms product does: 18446744073709552 s × 1000 is above
// 18446744073709551615. Units are lowercase only, and there are no fractions, signs, days or
// microseconds.
TEST(Duration, RefusesWithTheTextExactlyAsPassed) {
  const std::vector<std::string> refused = {
      "", "100", "ms", "5 s", " 5 s ", "5S", "5MS", "1.5s", "+5s", "-5s", "5sec", "5min", "1d", "10us",
      "18446744073709551616ms",  // the number itself overflows
      "18446744073709552s",      // the milliseconds overflow
      "307445734561826m", "5124095576031h",
      "5\u00a0s",           // white space inside is not trimmed away
      "\u200b5s",           // zero width space is not white space
      "\xef\xbc\x95s",      // a full-width digit is not an ASCII digit
  };
  for (const auto& text : refused) {
    const auto parsed = parse_duration(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().to_string(), "unparseable duration literal: " + text);
    EXPECT_EQ(parsed.error().literal, text);
  }
}

// A rate is count, slash and period; white space may sit around the slash, including Unicode white
// space. A leading '+' is allowed, and periods may be spelled s/sec/min/h/hour. `Rate` holds the
// count and the period in milliseconds.
TEST(Rate, ParsesCountAndPeriod) {
  struct Case {
    std::string text;
    Rate rate;
  } cases[] = {
      {"10/s", {10, 1000}},
      {"10 / sec", {10, 1000}},
      {"+10/min", {10, 60000}},
      {"1/hour", {1, 3600000}},
      {"3/h", {3, 3600000}},
      {"\u3000 5\u00a0/\u2029s ", {5, 1000}},
      {"007/s", {7, 1000}},
      {"18446744073709551615/s", {kU64Max, 1000}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rate(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.rate) << c.text;
  }
}

// Unlike durations, "m" is not accepted as a period here, and neither is "ms". A zero count,
// digits split by a space, a repeated sign and a count past 64 bits are all refused.
TEST(Rate, Refuses) {
  const std::vector<std::string> refused = {
      "0/s", "10/m", "10/ms", "10", "/s", "ten/s", "-1/s", "+/s", "++1/s", "1 0/s", "10/S", "10/minute",
      "10/d", "2/3/s", "18446744073709551616/s", "10 per second", "",
  };
  for (const auto& text : refused) {
    const auto parsed = parse_rate(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().to_string(), "unparseable rate literal: " + text);
  }
}

// The options after the factor may come in any order, and a repeated `max` keeps the last one (10s
// then 1m gives 60000). The factor takes general floating-point syntax: a leading or trailing dot,
// an exponent, a sign, inf/Infinity. Values that overflow become ±infinity and values that
// underflow become 0. Segments chain as "upTo <duration> andThen"; the bound is the last argument
// of the segment helpers.
TEST(Schedule, ParsesSegmentsAndHandOffs) {
  struct Case {
    std::string text;
    RetrySchedule schedule;
  } cases[] = {
      {"exp(200ms, x2, max 30s, jitter)", {exp_segment(200, 2.0, 30000, true)}},
      {"exp(200ms,x2)", {exp_segment(200, 2.0, kU64Max, false)}},
      {"exp(1s, x1.5, jitter, max 10s, max 1m)", {exp_segment(1000, 1.5, 60000, true)}},
      {"exp(200ms,   x2,  max   30s)", {exp_segment(200, 2.0, 30000, false)}},
      {"  exp(200ms,\tx2)\n", {exp_segment(200, 2.0, kU64Max, false)}},
      {"exp(1s, x.5)", {exp_segment(1000, 0.5, kU64Max, false)}},
      {"exp(1s, x2.)", {exp_segment(1000, 2.0, kU64Max, false)}},
      {"exp(1s, x+1e1)", {exp_segment(1000, 10.0, kU64Max, false)}},
      {"exp(1s, x-1)", {exp_segment(1000, -1.0, kU64Max, false)}},
      {"exp(1s, x0)", {exp_segment(1000, 0.0, kU64Max, false)}},
      {"exp(1s, x2E-1)", {exp_segment(1000, 0.2, kU64Max, false)}},
      {"exp(1s, x1e999)", {exp_segment(1000, std::numeric_limits<double>::infinity(), kU64Max, false)}},
      {"exp(1s, x-1e999)", {exp_segment(1000, -std::numeric_limits<double>::infinity(), kU64Max, false)}},
      {"exp(1s, x1e-999)", {exp_segment(1000, 0.0, kU64Max, false)}},
      {"exp(1s, x0.00001e-400)", {exp_segment(1000, 0.0, kU64Max, false)}},
      {"exp(1s, xinf)", {exp_segment(1000, std::numeric_limits<double>::infinity(), kU64Max, false)}},
      {"exp(1s, x-Infinity)", {exp_segment(1000, -std::numeric_limits<double>::infinity(), kU64Max, false)}},
      {"fixed(1s)", {fixed_segment(1000)}},
      {"fixed( 1s )", {fixed_segment(1000)}},
      {"fixed(1s) upTo 3s andThen fixed(10s)", {fixed_segment(1000, 3000), fixed_segment(10000)}},
      {"exp(100ms, x2, max 1s) upTo 500ms andThen fixed(2s)",
       {exp_segment(100, 2.0, 1000, false, 500), fixed_segment(2000)}},
      {"fixed(1s) upTo 1s andThen exp(1s,x3) upTo 1h andThen fixed(0ms)",
       {fixed_segment(1000, 1000), exp_segment(1000, 3.0, kU64Max, false, 3600000), fixed_segment(0)}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_schedule(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().to_string();
    EXPECT_EQ(*parsed, c.schedule) << c.text;
  }
}

// A NaN factor is stored as parsed. It is checked with `std::isnan` because NaN never compares
// equal, so `EXPECT_EQ` against a segment would fail.
TEST(Schedule, NotANumberFactorIsAccepted) {
  for (const std::string text : {"exp(1s, xNaN)", "exp(1s, xnan)", "exp(1s, x-nan)"}) {
    const auto parsed = parse_schedule(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_TRUE(std::isnan((*parsed)[0].factor)) << text;
    EXPECT_EQ((*parsed)[0].kind, ScheduleKind::exp);
  }
}

// The error always quotes the whole schedule, not the segment that failed. Kind names are
// case-sensitive, no space is allowed before '(', `max` needs a space before its duration, `fixed`
// takes only a duration, and durations inside must be whole numbers.
TEST(Schedule, RefusesWithTheWholeText) {
  const std::vector<std::string> refused = {
      "", "   ", "\u3000", "andThen fixed(1s)", "fixed(1s) andThen", "fixed(1s) andThen andThen fixed(2s)",
      "upTo 3s fixed(1s)", "fixed(1s) upTo", "fixed(1s) upTo 3s 4s", "fixed(1s) upTo 3 andThen fixed(2s)",
      "fixed(1s) upTo upTo 3s andThen fixed(2s)", "Fixed(1s)", "exp(1s)", "exp(1s, 2)", "exp(1s, x2, max30s)",
      "exp (1s, x2)", "fixed(1s, jitter)", "fixed()", "exp()", "exp(,x2)", "exp(1s, x)", "exp(1s, x 2)",
      "exp(1s, x2 )x", "exp(1s, x2, jitter on)", "exp(1s, x2, MAX 1s)", "exp(1s, xe5)", "exp(1s, x1e)",
      "exp(1s, x1e+)", "exp(1s, x--1)", "exp(1s, x+-1)", "exp(1s, xnan(1))", "exp(1s, x0x10)", "exp(1s, x1_0)",
      "exp(1s, x2),", "fixed(1s) upTo 3s andThen Fixed(2s)", "fixed(1s)andThen fixed(2s)", "fixed(1.5s)",
      "exp(1s, x2, max 1.5s)", "exp(1s, x2, , jitter)",
  };
  for (const auto& text : refused) {
    const auto parsed = parse_schedule(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().to_string(), "unparseable schedule literal: " + text);
  }
}

// These parse as syntax but fail placement: the last segment has an `upTo`, or an earlier segment
// lacks one. That makes them "invalid" with `kUpToRule`, not "unparseable".
TEST(Schedule, UpToMustBoundEveryButTheLastSegment) {
  for (const std::string text : {"fixed(1s) upTo 3s", "fixed(1s) andThen fixed(2s)",
                                 "fixed(1s) upTo 1s andThen fixed(2s) andThen fixed(3s)",
                                 "fixed(1s) upTo 1s andThen fixed(2s) upTo 2s"}) {
    const auto parsed = parse_schedule(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().to_string(), "invalid schedule literal: " + text + " \u2014 " + kUpToRule);
  }
}

// The single-segment parser quotes its input with the surrounding spaces intact, hence the two
// spaces after the colon. A `fixed` segment never carries jitter.
TEST(ScheduleSegment, KeepsItsOwnTextInRefusals) {
  EXPECT_EQ(parse_schedule_segment(" exp(1s) ").error().to_string(), "unparseable schedule literal:  exp(1s) ");
  const auto parsed = parse_schedule_segment("fixed(250ms)");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, fixed_segment(250));
  EXPECT_FALSE(parsed->jitter);
}

// Names match exactly in lowercase with no trimming. Numeric codes are accepted only as three
// digits from 100 to 599, so "099", "600", "42", "4290" and a signed "+42" are refused.
TEST(RetryCondition, ReadsNamesAndStatusCodes) {
  struct Case {
    std::string text;
    RetryCondition condition;
  } cases[] = {
      {"conn", {RetryConditionKind::conn, std::nullopt}},
      {"timeout", {RetryConditionKind::timeout, std::nullopt}},
      {"cancelled", {RetryConditionKind::cancelled, std::nullopt}},
      {"other", {RetryConditionKind::other, std::nullopt}},
      {"4xx", {RetryConditionKind::http_4xx, std::nullopt}},
      {"5xx", {RetryConditionKind::http_5xx, std::nullopt}},
      {"429", {RetryConditionKind::status, 429}},
      {"503", {RetryConditionKind::status, 503}},
      {"100", {RetryConditionKind::status, 100}},
      {"599", {RetryConditionKind::status, 599}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_retry_condition(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.condition) << c.text;
  }
  for (const std::string text : {"099", "600", "4XX", "http", "conn ", " conn", "Conn", "", "42", "4290", "+42",
                                 "\u00a0429", "6xx", "timeouts"}) {
    const auto parsed = parse_retry_condition(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().to_string(), "unparseable retry condition literal: " + text);
  }
}

TEST(JournalLocation, AcceptsFileAndPostgresUnchanged) {
  for (const std::string text : {"file:x", "postgres://h/db", "file: spaced name ", "postgres://u:p@h:5/db"}) {
    const auto parsed = validate_journal_location(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, text);
  }
  for (const std::string text : {"file:", "postgres://", "FILE:x", "postgresql://h/db", " file:x", "",
                                 "sqlite:x.db", "postgres:/h"}) {
    const auto parsed = validate_journal_location(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().to_string(), "unparseable journal location literal: " + text);
  }
  // A refused URL may carry a password: the refusal never shows it.
  const struct {
    // In the shown form, everything before the last '@' of the authority is masked, which is why
    // "u:p@w" collapses to a single ***. A `password` query value is masked as well.
    std::string text, shown;
  } urls[] = {
      {"postgresql://u:secret@h/db", "postgresql://***@h/db"},
      {"postgresql://h/db?password=secret", "postgresql://h/db?password=***"},
      {"pg://u:p@w@h:5/db", "pg://***@h:5/db"},
  };
  for (const auto& [text, shown] : urls) {
    const auto parsed = validate_journal_location(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().to_string(), "unparseable journal location literal: " + shown);
  }
}

// In each row f, w, r and m say whether failures, window, failure_rate and min_calls are set. In
// the table, every row with failures set passes. Without failures, a row passes only if it sets
// nothing or sets both window and failure_rate. A valid section comes back with all fields copied
// unchanged, cooldown included. A refusal here is a plain string, not a `PolicyParseError`.
TEST(BreakerValidation, FollowsTheModeTable) {
  const std::string refusal =
      "breaker rate mode requires both `window` and `failure_rate` (count mode sets `failures` instead)";
  struct Case {
    bool f, w, r, m, valid;
  } cases[] = {
      {false, false, false, false, true}, {true, false, false, false, true},  {true, true, false, false, true},
      {true, false, true, true, true},    {true, true, true, true, true},     {false, true, true, false, true},
      {false, true, true, true, true},    {false, true, false, false, false}, {false, true, false, true, false},
      {false, false, true, false, false}, {false, false, true, true, false},  {false, false, false, true, false},
      {true, false, false, true, true},
  };
  for (const auto& c : cases) {
    BreakerPolicyDe section;
    section.cooldown = 777;
    if (c.f) section.failures = 5;
    if (c.w) section.window = 10000;
    if (c.r) section.failure_rate = 0.5;
    if (c.m) section.min_calls = 10;
    const auto validated = validate_breaker_policy(section);
    const std::string label = fmt::format("F={} W={} R={} M={}", c.f, c.w, c.r, c.m);
    ASSERT_EQ(validated.has_value(), c.valid) << label;
    if (c.valid) {
      EXPECT_EQ(validated->failures, section.failures) << label;
      EXPECT_EQ(validated->cooldown, 777u);
      EXPECT_EQ(validated->window, section.window);
      EXPECT_EQ(validated->failure_rate, section.failure_rate);
      EXPECT_EQ(validated->min_calls, section.min_calls);
    } else {
      EXPECT_EQ(validated.error(), refusal) << label;
    }
  }
}

// An empty field or an empty terminal list is refused with a placeholder in place of the literal.
// A blank-but-nonempty field and an empty-string terminal pass as they are. Only a zero first
// value of `PollPolicy` is refused; a zero second value is accepted.
TEST(PollValidation, RefusesEmptyUntilAndZeroInterval) {
  EXPECT_EQ(validate_poll_until({"", {}}).error().to_string(), "unparseable poll until.field literal: (empty)");
  EXPECT_EQ(validate_poll_until({"status", {}}).error().to_string(),
            "unparseable poll until.terminal literal: (empty array)");
  const auto blank = validate_poll_until({" ", {""}});
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->field, " ");
  EXPECT_EQ(blank->terminal, std::vector<std::string>{""});

  const PollUntil until{"status", {"done"}};
  EXPECT_EQ(validate_poll_policy({0, 1000, until}).error().to_string(),
            "invalid poll.interval literal: 0 \u2014 must be a nonzero duration");
  const auto valid = validate_poll_policy({1000, 0, until});
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(*valid, (PollPolicy{1000, 0, until}));
}

}  // namespace
}  // namespace varn
