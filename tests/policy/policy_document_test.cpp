// deserialize_policy over whole documents: what good documents decode to, and
// the exact message and path of every refusal, as `configure` shows them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "policy/policy.h"

namespace varn {
namespace {

// This is the largest value the breaker failures count accepts.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Several breaker refusals share this message, which is reported at the path of the breaker
// section itself.
const std::string kBreakerMode =
    "breaker rate mode requires both `window` and `failure_rate` (count mode sets `failures` instead)";
// These are the TargetPolicy member names in declaration order, as every unknown-field message for
// a target lists them.
const std::string kTargetFields =
    "one of `timeout`, `retry`, `breaker`, `rate`, `cache`, `idempotency`, `poll`, `fallback`, `budget`";

// The streamed message after EXPECT_TRUE is evaluated only when the check fails, so error() is
// read only on failure. value_or then returns a default Policy so the calling test can go on and
// report more mismatches.
Policy decode_ok(const std::string& text) {
  auto decoded = deserialize_policy(Json::parse(text));
  EXPECT_TRUE(decoded.has_value()) << text << "\n  -> " << decoded.error().path.to_string() << ": "
                                   << decoded.error().message;
  return decoded.value_or(Policy{});
}

// What Engine::configure shows for a refused document.
std::string configure_message(const PolicyDecodeError& error) {
  // The path goes through the fmt formatter, which renders the same text as to_string. The root
  // path therefore shows as ".".
  return fmt::format("policy invalid at {}: {}", error.path, error.message);
}

// A document with one target "x" whose policy is `section`.
std::string under_target(const std::string& section) { return R"({"target": {"x": )" + section + "}}"; }

// ADD_FAILURE does not stop the test. The static empty policy gives the caller a reference that
// stays valid, so later checks fail instead of reading a missing entry.
const TargetPolicy& only_target(const Policy& policy) {
  static const TargetPolicy none;
  if (policy.target.size() != 1) {
    ADD_FAILURE() << "expected exactly one target";
    return none;
  }
  return policy.target.begin()->second;
}

// Duration literals become milliseconds: "2s" is 2000 and "1m" is 60000. Retry members that are
// not given come from RetryPolicy::default_policy, and a breaker given only failures has a
// cooldown of 15000. The cache takes mode always and key args when these are left out.
TEST(PolicyDocument, WorkedExample) {
  const Policy policy = decode_ok(
      R"({"defaults": {"outbound": {"retry": {"attempts": 4, "on": ["conn", "5xx"]}, "breaker": {"failures": 3}}},
          "target": {"api.example.com": {"timeout": "2s", "cache": {"ttl": "1m", "scope": "persistent"}}}})");

  ASSERT_TRUE(policy.defaults.outbound.has_value());
  const TargetPolicy& outbound = *policy.defaults.outbound;
  // The "on" list from the document replaces the default list as a whole rather than adding to it.
  RetryPolicy retry = RetryPolicy::default_policy();
  retry.attempts = 4;
  retry.on = {{RetryConditionKind::conn, std::nullopt}, {RetryConditionKind::http_5xx, std::nullopt}};
  EXPECT_EQ(outbound.retry, retry);
  BreakerPolicy breaker;
  breaker.failures = 3;
  EXPECT_EQ(outbound.breaker, breaker);
  EXPECT_EQ(outbound.breaker->cooldown, 15000u);
  TargetPolicy expected_outbound;
  expected_outbound.retry = retry;
  expected_outbound.breaker = breaker;
  EXPECT_EQ(outbound, expected_outbound);
  EXPECT_FALSE(policy.defaults.llm.has_value());

  TargetPolicy api;
  api.timeout = 2000;
  // The members are ttl, scope, mode and key: "1m" gives a ttl of 60000 and scope is read from
  // "persistent".
  api.cache = CachePolicy{60000, CacheScope::persistent, CacheMode::always, CacheKeySource::args};
  ASSERT_EQ(policy.target.size(), 1u);
  EXPECT_EQ(policy.target.at("api.example.com"), api);
  EXPECT_FALSE(policy.flows.has_value());
  EXPECT_FALSE(policy.journal.has_value());
  EXPECT_FALSE(policy.telemetry.has_value());
}

// An empty object, an empty array, empty defaults and target maps, and nulls for the nullable
// sections all decode to the default Policy.
TEST(PolicyDocument, EmptyFormsAndDefaults) {
  EXPECT_EQ(decode_ok("{}"), Policy{});
  EXPECT_EQ(decode_ok("[]"), Policy{});
  EXPECT_EQ(decode_ok(R"({"defaults": {}, "target": {}})"), Policy{});
  EXPECT_EQ(decode_ok(R"({"flows": null, "journal": null, "telemetry": null})"), Policy{});

  const Policy telemetry = decode_ok(R"({"telemetry": {}})");
  // An empty telemetry section has no endpoint, and console defaults to true.
  EXPECT_EQ(telemetry.telemetry, (TelemetryPolicy{std::nullopt, true}));
  EXPECT_EQ(decode_ok(R"({"telemetry": {"otlp_endpoint": "http://c:4317", "console": false}})").telemetry,
            (TelemetryPolicy{"http://c:4317", false}));

  const Policy flows = decode_ok(R"({"flows": {}})");
  // An empty flows section equals the default FlowsPolicy, whose responses are fail and skip.
  EXPECT_EQ(flows.flows, FlowsPolicy{});
  EXPECT_EQ(flows.flows->on_nondeterminism, NondeterminismResponse::fail);
  EXPECT_EQ(flows.flows->on_busy, OnBusy::skip);

  // on_busy is written in map form as {"wait": null}. Match rules are written once in member form
  // and once in sequence form. The match map is ordered by key, so "a" comes first although "b" is
  // written first.
  const FlowsPolicy full = *decode_ok(
      R"({"flows": {"entrypoints": ["main", "job"], "on_nondeterminism": "branch", "on_busy": {"wait": null},
                    "match": {"b": {"argv": ["x"]}, "a": [["y", "z"]]}}})")
                              .flows;
  EXPECT_EQ(full.entrypoints, (std::vector<std::string>{"main", "job"}));
  EXPECT_EQ(full.on_nondeterminism, NondeterminismResponse::branch);
  EXPECT_EQ(full.on_busy, OnBusy::wait);
  ASSERT_TRUE(full.match.has_value());
  EXPECT_EQ(full.match->size(), 2u);
  EXPECT_EQ(full.match->begin()->first, "a");
  EXPECT_EQ(full.match->at("a").argv, (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(full.match->at("b").argv, (std::vector<std::string>{"x"}));

  // Journal locations are kept exactly as written, credentials included.
  EXPECT_EQ(decode_ok(R"({"journal": "file:x"})").journal, "file:x");
  EXPECT_EQ(decode_ok(R"({"journal": "postgres://u:pw@h/db"})").journal, "postgres://u:pw@h/db");
}

// An empty object and an empty array both give the full default retry policy, while null leaves
// retry unset.
TEST(PolicyDocument, RetrySectionsFillFromTheDefault) {
  EXPECT_EQ(only_target(decode_ok(under_target(R"({"retry": {}})"))).retry, RetryPolicy::default_policy());
  EXPECT_EQ(only_target(decode_ok(under_target(R"({"retry": []})"))).retry, RetryPolicy::default_policy());
  EXPECT_FALSE(only_target(decode_ok(under_target(R"({"retry": null})"))).retry.has_value());

  RetryPolicy five = RetryPolicy::default_policy();
  five.attempts = 5;
  EXPECT_EQ(only_target(decode_ok(under_target(R"({"retry": {"attempts": 5}})"))).retry, five);
  // The sequence [5] sets attempts by position, and the rest comes from the default.
  EXPECT_EQ(only_target(decode_ok(under_target(R"({"retry": [5]})"))).retry, five);

  RetryPolicy custom = RetryPolicy::default_policy();
  ScheduleSegment fixed;
  fixed.kind = ScheduleKind::fixed;
  fixed.delay = 1000;
  custom.schedule = {fixed};
  // "503" becomes a status condition carrying that code, and "other" a kind with no code.
  custom.on = {{RetryConditionKind::status, 503}, {RetryConditionKind::other, std::nullopt}};
  EXPECT_EQ(only_target(decode_ok(under_target(R"j({"retry": {"schedule": "fixed(1s)", "on": ["503", "other"]}})j")))
                .retry,
            custom);
  // An explicit empty "on" list stays empty and is not refilled from the default.
  custom.on.clear();
  EXPECT_EQ(only_target(decode_ok(under_target(R"j({"retry": {"schedule": "fixed(1s)", "on": []}})j"))).retry, custom);

  // The default itself, as the arithmetic reads it.
  const RetryPolicy d = RetryPolicy::default_policy();
  EXPECT_EQ(d.attempts, 3u);
  ASSERT_EQ(d.schedule.size(), 1u);
  EXPECT_EQ(d.schedule, *parse_schedule("exp(200ms, x2, max 30s, jitter)"));
  EXPECT_EQ(d.on, (std::vector<RetryCondition>{{RetryConditionKind::conn, std::nullopt},
                                              {RetryConditionKind::timeout, std::nullopt},
                                              {RetryConditionKind::status, 429},
                                              {RetryConditionKind::http_5xx, std::nullopt}}));
}

// Each literal is parsed during decoding. "250ms" gives 250, and "10 / sec" gives Rate{10, 1000},
// a count per period in milliseconds, spaces allowed. A 0s poll deadline is accepted, and so are
// the field " " and the terminal list [""]. The cache leaves ttl unset with scope memory. The
// breaker has window 10000 and cooldown 60000, and the integer failure_rate 1 reads as 1.0.
TEST(PolicyDocument, TargetAspectsAreParsedWhenDecoded) {
  const TargetPolicy t = only_target(decode_ok(under_target(
      R"({"timeout": "250ms", "rate": "10 / sec", "idempotency": {"header": "Idempotency-Key"},
          "poll": {"interval": "1s", "deadline": "0s", "until": {"field": " ", "terminal": [""]}},
          "fallback": ["a", "b"], "budget": "cheap", "cache": {"mode": "dev", "key": "url"},
          "breaker": {"window": "10s", "failure_rate": 1, "min_calls": 10, "cooldown": "1m"}})")));
  EXPECT_EQ(t.timeout, 250u);
  EXPECT_EQ(t.rate, (Rate{10, 1000}));
  EXPECT_EQ(t.idempotency, IdempotencyPolicy{"Idempotency-Key"});
  EXPECT_EQ(t.poll, (PollPolicy{1000, 0, PollUntil{" ", {""}}}));
  EXPECT_EQ(t.fallback, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.budget, "cheap");
  EXPECT_EQ(t.cache, (CachePolicy{std::nullopt, CacheScope::memory, CacheMode::dev, CacheKeySource::url}));
  EXPECT_EQ(t.breaker, (BreakerPolicy{std::nullopt, 60000, 10000, 1.0, 10}));
  EXPECT_FALSE(t.retry.has_value());

  // Breaker modes that validate.
  EXPECT_EQ(only_target(decode_ok(under_target(R"({"breaker": {}})"))).breaker, BreakerPolicy{});
  EXPECT_EQ(only_target(decode_ok(under_target(R"({"breaker": {"window": "10s", "failure_rate": 0.5}})"))).breaker,
            (BreakerPolicy{std::nullopt, 15000, 10000, 0.5, std::nullopt}));
  EXPECT_EQ(only_target(decode_ok(under_target(R"({"breaker": {"failures": 3, "window": "10s"}})"))).breaker,
            (BreakerPolicy{3, 15000, 10000, std::nullopt, std::nullopt}));
  EXPECT_EQ(only_target(decode_ok(under_target(R"({"breaker": {"failures": 5, "min_calls": 10}})"))).breaker,
            (BreakerPolicy{5, 15000, std::nullopt, std::nullopt, 10}));
  // The failures count takes the full u64 range.
  EXPECT_EQ(only_target(decode_ok(under_target(R"({"breaker": {"failures": 18446744073709551615}})")))
                .breaker->failures,
            kU64Max);

  // Enumerations in map form.
  EXPECT_EQ(only_target(decode_ok(under_target(R"({"cache": {"scope": {"persistent": null}}})"))).cache->scope,
            CacheScope::persistent);
  EXPECT_EQ(only_target(decode_ok(under_target(R"({"cache": {"scope": {"memory": null}}})"))).cache->scope,
            CacheScope::memory);
}

TEST(PolicyDocument, TargetKeysAreAnyText) {
  const Policy policy = decode_ok(R"({"target": {"": {}, "a b": {}, "llm:openai": {"timeout": "1s"},
                                                 "GET api.example.com/v1/*": {}, "\u00e9": {}}})");
  std::vector<std::string> keys;
  for (const auto& [key, unused] : policy.target) keys.push_back(key);
  // Byte order: "" < "GET ..." < "a b" < "llm:openai" < "\u00e9" (0xC3 ...).
  EXPECT_EQ(keys, (std::vector<std::string>{"", "GET api.example.com/v1/*", "a b", "llm:openai", "\u00e9"}));
  // The target key "llm:openai" is read like any other, and "1s" becomes 1000.
  EXPECT_EQ(policy.target.at("llm:openai").timeout, 1000u);
}

// The document's elements follow declaration order: defaults, target, flows, journal, telemetry.
// Inside, {"llm": [null, [4]]} puts the llm TargetPolicy in sequence form, null timeout then retry
// [4]. Target x gives timeout, retry, breaker, rate. Flows [[], "warn"] gives no entrypoints and
// the warn response, and "1/min" gives Rate{1, 60000}.
TEST(PolicyDocument, SequenceFormOfTheDocumentAndItsRecords) {
  const Policy policy = decode_ok(
      R"([{"llm": [null, [4]]}, {"x": ["5s", null, null, "1/min"]}, [[], "warn"], "file:j.db", ["http://o", false]])");
  ASSERT_TRUE(policy.defaults.llm.has_value());
  RetryPolicy four = RetryPolicy::default_policy();
  four.attempts = 4;
  EXPECT_EQ(policy.defaults.llm->retry, four);
  EXPECT_FALSE(policy.defaults.outbound.has_value());
  EXPECT_EQ(policy.target.at("x").timeout, 5000u);
  EXPECT_EQ(policy.target.at("x").rate, (Rate{1, 60000}));
  EXPECT_EQ(policy.flows->on_nondeterminism, NondeterminismResponse::warn);
  EXPECT_EQ(policy.journal, "file:j.db");
  EXPECT_EQ(policy.telemetry, (TelemetryPolicy{"http://o", false}));

  // Poll reads interval, deadline and then until, which is itself the pair [field, terminal].
  // Idempotency takes its single header by position.
  const TargetPolicy poll = only_target(
      decode_ok(under_target(R"({"poll": ["1s", "2s", ["state", ["done", "failed"]]], "idempotency": ["K"]})")));
  EXPECT_EQ(poll.poll, (PollPolicy{1000, 2000, PollUntil{"state", {"done", "failed"}}}));
  EXPECT_EQ(poll.idempotency, IdempotencyPolicy{"K"});
}

// Documents built in C++ (and by conversions that keep every integer signed)
// hold non-negative integers as signed values: they must read like the
// unsigned ones the JSON reader gives.
TEST(PolicyDocument, SignedNonNegativeIntegersReadLikeUnsignedOnes) {
  // The document is built in C++ from int64 values, not parsed from text. The breaker includes
  // window so that, with failures and failure_rate, the section passes the mode check.
  const auto with_retry_and_breaker = [](Json attempts, Json failures, Json failure_rate) {
    Json breaker = {{"failures", std::move(failures)}, {"window", "1s"}, {"failure_rate", std::move(failure_rate)}};
    return Json{{"target", {{"x", {{"retry", {{"attempts", std::move(attempts)}}}, {"breaker", std::move(breaker)}}}}}};
  };
  // The signed 1 for failure_rate is read as the double 1.0.
  const auto decoded = deserialize_policy(with_retry_and_breaker(std::int64_t{5}, std::int64_t{3}, std::int64_t{1}));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  const TargetPolicy& t = only_target(*decoded);
  EXPECT_EQ(t.retry->attempts, 5u);
  EXPECT_EQ(t.breaker->failures, 3u);
  EXPECT_EQ(t.breaker->failure_rate, 1.0);

  // Signed values are still held to the unsigned ranges: 0 and 2^32 fail for attempts. The third
  // case sets attempts to 4294967295, the u32 maximum, so it decodes and the failure moves to
  // breaker.failures.
  struct Case {
    Json attempts;
    Json failures;
    std::string path;
    std::string message;
  } cases[] = {
      {std::int64_t{0}, std::int64_t{3}, "target.x.retry.attempts", "invalid value: integer `0`, expected a nonzero u32"},
      {std::int64_t{4294967296}, std::int64_t{3}, "target.x.retry.attempts",
       "invalid value: integer `4294967296`, expected a nonzero u32"},
      {std::int64_t{4294967295}, std::int64_t{0}, "target.x.breaker.failures",
       "invalid value: integer `0`, expected a nonzero u64"},
  };
  for (const auto& c : cases) {
    // A failure_rate of 0.5 is valid, so each refusal comes from the integer under test.
    const auto refused = deserialize_policy(with_retry_and_breaker(c.attempts, c.failures, 0.5));
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error().path.to_string(), c.path);
    EXPECT_EQ(refused.error().message, c.message);
  }
}

// The strings are long enough that any small-string storage cannot hold them inline. A decoded
// value that merely pointed into the document would then read freed memory after the reset.
TEST(PolicyDocument, DecodedPolicyOwnsItsData) {
  auto document = std::make_unique<Json>(Json::parse(
      R"({"target": {"a-rather-long-target-key-that-is-not-inline": {"fallback": ["a-rather-long-fallback-name"],
          "budget": "a-rather-long-budget-name-beyond-small-strings"}}, "journal": "file:/a/rather/long/journal/path.db"})"));
  const auto decoded = deserialize_policy(*document);
  document.reset();  // under ASan, any reference into the document would now be caught
  ASSERT_TRUE(decoded.has_value());
  const TargetPolicy& t = decoded->target.at("a-rather-long-target-key-that-is-not-inline");
  EXPECT_EQ(t.fallback->at(0), "a-rather-long-fallback-name");
  EXPECT_EQ(t.budget, "a-rather-long-budget-name-beyond-small-strings");
  EXPECT_EQ(decoded->journal, "file:/a/rather/long/journal/path.db");
}

// Each refusal gives the whole document, the expected rendered path and the exact message.
struct Refusal {
  std::string document;
  std::string path;
  std::string message;
};

// As in the decode tests, ASSERT_FALSE leaves only this helper, so a document that decodes when it
// should not ends the remaining cases of the list.
void expect_refusals(const std::vector<Refusal>& refusals) {
  for (const auto& r : refusals) {
    const auto decoded = deserialize_policy(Json::parse(r.document));
    ASSERT_FALSE(decoded.has_value()) << r.document;
    EXPECT_EQ(decoded.error().path.to_string(), r.path) << r.document;
    EXPECT_EQ(decoded.error().message, r.message) << r.document;
  }
}

// Refusals at the root render the path as ".". Quotes inside a string are escaped in the message.
// A top-level sequence may hold at most five elements. Sequence-form paths start with an index, as
// in "[1].x.timeout". Unlike flows, journal and telemetry, the target and defaults members refuse
// null.
TEST(PolicyDocument, RefusesDocumentsOfTheWrongKind) {
  expect_refusals({
      {"null", ".", "invalid type: null, expected struct Policy"},
      {"5", ".", "invalid type: integer `5`, expected struct Policy"},
      {"-5", ".", "invalid type: integer `-5`, expected struct Policy"},
      {"0.5", ".", "invalid type: floating point `0.5`, expected struct Policy"},
      {"true", ".", "invalid type: boolean `true`, expected struct Policy"},
      {R"("retry \"x\"")", ".", "invalid type: string \"retry \\\"x\\\"\", expected struct Policy"},
      {R"({"targets": {}})", "targets",
       "unknown field `targets`, expected one of `defaults`, `target`, `flows`, `journal`, `telemetry`"},
      {R"([{}, {}, null, null, null, 6])", ".", "invalid length 6, expected fewer elements in array"},
      {R"([{}, {"x": {"timeout": 5}}])", "[1].x.timeout", "invalid type: integer `5`, expected a string"},
      {R"({"target": []})", "target", "invalid type: sequence, expected a map"},
      {R"({"target": null})", "target", "invalid type: null, expected a map"},
      {R"({"defaults": null})", "defaults", "invalid type: null, expected struct Defaults"},
      {R"({"defaults": {"x": 1}})", "defaults.x", "unknown field `x`, expected `outbound` or `llm`"},
      {R"({"defaults": {"outbound": 1}})", "defaults.outbound", "invalid type: integer `1`, expected struct TargetPolicy"},
      {R"({"target": {"x": "y"}})", "target.x", "invalid type: string \"y\", expected struct TargetPolicy"},
  });
}

// A literal that fails to parse is reported at its own member path with the literal text. The key
// "zzz" sorts after "attempts", so a bad attempts value is reported first, and zzz only once
// attempts is valid. A schedule that parses but breaks the upTo rule gets "invalid schedule
// literal", while one that does not parse gets "unparseable". Enumerations such as the cache scope
// refuse null, and idempotency requires its header.
TEST(PolicyDocument, RefusesTargetSections) {
  expect_refusals({
      {under_target(R"({"timeuot": "1s"})"), "target.x.timeuot", "unknown field `timeuot`, expected " + kTargetFields},
      {R"({"target": {"api.example.com": {"timeout": "5 sec"}}})", "target.api.example.com.timeout",
       "unparseable duration literal: 5 sec"},
      {under_target(R"({"timeout": 5})"), "target.x.timeout", "invalid type: integer `5`, expected a string"},
      {under_target(R"({"rate": "10/m"})"), "target.x.rate", "unparseable rate literal: 10/m"},
      {under_target(R"({"fallback": {}})"), "target.x.fallback", "invalid type: map, expected a sequence"},
      {under_target(R"({"fallback": ["a", 1]})"), "target.x.fallback[1]",
       "invalid type: integer `1`, expected a string"},
      {under_target(R"({"budget": 1.0})"), "target.x.budget", "invalid type: floating point `1.0`, expected a string"},
      // Retry.
      {R"({"target": {"api.example.com": {"retry": {"attempts": 0}}}})", "target.api.example.com.retry.attempts",
       "invalid value: integer `0`, expected a nonzero u32"},
      {under_target(R"({"retry": {"attempts": -1}})"), "target.x.retry.attempts",
       "invalid value: integer `-1`, expected a nonzero u32"},
      {under_target(R"({"retry": {"attempts": 4294967296}})"), "target.x.retry.attempts",
       "invalid value: integer `4294967296`, expected a nonzero u32"},
      {under_target(R"({"retry": {"attempts": 3.0}})"), "target.x.retry.attempts",
       "invalid type: floating point `3.0`, expected a nonzero u32"},
      {under_target(R"({"retry": {"attempts": "3"}})"), "target.x.retry.attempts",
       "invalid type: string \"3\", expected a nonzero u32"},
      {under_target(R"({"retry": {"attempts": null}})"), "target.x.retry.attempts",
       "invalid type: null, expected a nonzero u32"},
      {under_target(R"({"retry": {"zzz": 1, "attempts": 0}})"), "target.x.retry.attempts",
       "invalid value: integer `0`, expected a nonzero u32"},
      {under_target(R"({"retry": {"zzz": 1, "attempts": 2}})"), "target.x.retry.zzz",
       "unknown field `zzz`, expected one of `attempts`, `schedule`, `on`"},
      {under_target(R"j({"retry": [5, "fixed(1s)", ["conn"], 1]})j"), "target.x.retry",
       "invalid length 4, expected fewer elements in array"},
      {under_target(R"({"retry": {"on": ["conn", "http"]}})"), "target.x.retry.on[1]",
       "unparseable retry condition literal: http"},
      {R"({"target": {"a b": {"retry": {"on": ["conn", "5xx", "600"]}}}})", "target.a b.retry.on[2]",
       "unparseable retry condition literal: 600"},
      {under_target(R"({"retry": {"on": "conn"}})"), "target.x.retry.on",
       "invalid type: string \"conn\", expected a sequence"},
      {under_target(R"({"retry": {"schedule": "fixed(1s) upTo 3s"}})"), "target.x.retry.schedule",
       "invalid schedule literal: fixed(1s) upTo 3s \u2014 `upTo` must bound every segment except the last, and "
       "never the last (an unbounded segment never hands off; a bounded tail would leave attempts without a wait "
       "\u2014 cap total retrying with `attempts`)"},
      {under_target(R"j({"retry": {"schedule": "exp(200ms)"}})j"), "target.x.retry.schedule",
       "unparseable schedule literal: exp(200ms)"},
      {under_target(R"({"retry": 3})"), "target.x.retry", "invalid type: integer `3`, expected struct RetryPolicy"},
      // Cache and its enumerations.
      {under_target(R"({"cache": {"scope": "disk"}})"), "target.x.cache.scope",
       "unknown variant `disk`, expected `memory` or `persistent`"},
      {under_target(R"({"cache": {"mode": "never"}})"), "target.x.cache.mode",
       "unknown variant `never`, expected one of `always`, `dev`, `off`"},
      {under_target(R"({"cache": {"key": "body"}})"), "target.x.cache.key",
       "unknown variant `body`, expected `args` or `url`"},
      {under_target(R"({"cache": {"scope": {"memory": 1}}})"), "target.x.cache.scope.memory",
       "invalid type: integer `1`, expected unit"},
      {under_target(R"({"cache": {"scope": {}}})"), "target.x.cache.scope",
       "invalid value: map, expected map with a single key"},
      {under_target(R"({"cache": {"scope": {"memory": null, "persistent": null}}})"), "target.x.cache.scope",
       "invalid value: map, expected map with a single key"},
      {under_target(R"({"cache": {"scope": 5}})"), "target.x.cache.scope",
       "invalid type: integer `5`, expected string or map"},
      {under_target(R"({"cache": {"scope": null}})"), "target.x.cache.scope",
       "invalid type: null, expected string or map"},
      {under_target(R"({"cache": {"ttl": "1 m"}})"), "target.x.cache.ttl", "unparseable duration literal: 1 m"},
      // Idempotency.
      {under_target(R"({"idempotency": {}})"), "target.x.idempotency", "missing field `header`"},
      {under_target(R"({"idempotency": []})"), "target.x.idempotency",
       "invalid length 0, expected struct IdempotencyPolicy with 1 element"},
      {under_target(R"({"idempotency": {"x": 1}})"), "target.x.idempotency.x", "unknown field `x`, expected `header`"},
      {under_target(R"({"idempotency": {"header": null}})"), "target.x.idempotency.header",
       "invalid type: null, expected a string"},
  });
}

// Each member is read before the section-wide mode check. A lone window, failure_rate or
// min_calls, or a sequence with failures null, fails that check at the breaker path. failure_rate
// must satisfy 0 < r <= 1, and the offending number is printed in full, so 1e30 shows all its
// digits. 1.0000000000000002, the next double above 1, is refused.
TEST(PolicyDocument, RefusesBreakerSections) {
  expect_refusals({
      {under_target(R"({"breaker": {"window": "10s"}})"), "target.x.breaker", kBreakerMode},
      {under_target(R"({"breaker": {"failure_rate": 0.5}})"), "target.x.breaker", kBreakerMode},
      {under_target(R"({"breaker": {"min_calls": 10}})"), "target.x.breaker", kBreakerMode},
      {under_target(R"({"breaker": [null, "15s", "10s"]})"), "target.x.breaker", kBreakerMode},
      {under_target(R"({"breaker": {"cooldown": null}})"), "target.x.breaker.cooldown",
       "invalid type: null, expected a string"},
      {under_target(R"({"breaker": {"failures": 0}})"), "target.x.breaker.failures",
       "invalid value: integer `0`, expected a nonzero u64"},
      {under_target(R"({"breaker": {"failures": -3}})"), "target.x.breaker.failures",
       "invalid value: integer `-3`, expected a nonzero u64"},
      {under_target(R"({"breaker": {"failures": 1, "min_calls": 0}})"), "target.x.breaker.min_calls",
       "invalid value: integer `0`, expected a nonzero u32"},
      {under_target(R"({"breaker": {"failure_rate": 0}})"), "target.x.breaker.failure_rate",
       "breaker.failure_rate must be greater than 0 and at most 1 (got 0)"},
      {under_target(R"({"breaker": {"failure_rate": 2}})"), "target.x.breaker.failure_rate",
       "breaker.failure_rate must be greater than 0 and at most 1 (got 2)"},
      {under_target(R"({"breaker": {"failure_rate": 1.5}})"), "target.x.breaker.failure_rate",
       "breaker.failure_rate must be greater than 0 and at most 1 (got 1.5)"},
      {under_target(R"({"breaker": {"failure_rate": -0.25}})"), "target.x.breaker.failure_rate",
       "breaker.failure_rate must be greater than 0 and at most 1 (got -0.25)"},
      {under_target(R"({"breaker": {"failure_rate": 1e30}})"), "target.x.breaker.failure_rate",
       "breaker.failure_rate must be greater than 0 and at most 1 (got 1000000000000000000000000000000)"},
      {under_target(R"({"breaker": {"failure_rate": 1.0000000000000002}})"), "target.x.breaker.failure_rate",
       "breaker.failure_rate must be greater than 0 and at most 1 (got 1.0000000000000002)"},
      {under_target(R"({"breaker": {"failure_rate": "0.5"}})"), "target.x.breaker.failure_rate",
       "invalid type: string \"0.5\", expected f64"},
      // A member's own failure comes before the check of the whole section.
      {under_target(R"({"breaker": {"window": "10s", "failure_rate": 7}})"), "target.x.breaker.failure_rate",
       "breaker.failure_rate must be greater than 0 and at most 1 (got 7)"},
      {under_target(R"({"breaker": {"window": "10 s"}})"), "target.x.breaker.window",
       "unparseable duration literal: 10 s"},
  });
}

TEST(PolicyDocument, RefusesPollSectionsInOrder) {
  const std::string until_ok = R"("until": {"field": "status", "terminal": ["done"]})";
  expect_refusals({
      {under_target(R"({"poll": {"interval": "0s", "deadline": "0s", )" + until_ok + "}}"), "target.x.poll",
       "invalid poll.interval literal: 0 \u2014 must be a nonzero duration"},
      {under_target(R"({"poll": {"interval": "0s", "deadline": "1s", "until": {"field": "", "terminal": []}}})"),
       "target.x.poll.until", "unparseable poll until.field literal: (empty)"},
      {under_target(R"({"poll": {"interval": "0s", "deadline": "1s", "until": {"field": "s", "terminal": []}}})"),
       "target.x.poll.until", "unparseable poll until.terminal literal: (empty array)"},
      {under_target(R"({"poll": ["0s", "1s", ["", []]]})"), "target.x.poll[2]",
       "unparseable poll until.field literal: (empty)"},
      {under_target(R"({"poll": {"deadline": "1s"}})"), "target.x.poll", "missing field `interval`"},
      {under_target(R"({"poll": {"interval": "1s", "until": {}}})"), "target.x.poll.until", "missing field `field`"},
      {under_target(R"({"poll": {"interval": "1s", )" + until_ok + "}}"), "target.x.poll", "missing field `deadline`"},
      {under_target(R"({"poll": {"interval": "1s", "deadline": "1s", "until": {"field": "s"}}})"),
       "target.x.poll.until", "missing field `terminal`"},
      {under_target(R"({"poll": []})"), "target.x.poll", "invalid length 0, expected struct PollPolicyRaw with 3 elements"},
      {under_target(R"({"poll": ["1s", "1s"]})"), "target.x.poll",
       "invalid length 2, expected struct PollPolicyRaw with 3 elements"},
      {under_target(R"({"poll": ["1s", "1s", []]})"), "target.x.poll[2]",
       "invalid length 0, expected struct PollUntilRaw with 2 elements"},
      {under_target(R"({"poll": {"interval": "1s", "deadline": "1s", "until": {"field": "s", "terminal": "done"}}})"),
       "target.x.poll.until.terminal", "invalid type: string \"done\", expected a sequence"},
      {under_target(R"({"poll": {"interval": "1s", "deadline": "-1s", )" + until_ok + "}}"), "target.x.poll.deadline",
       "unparseable duration literal: -1s"},
  });
}

// Variant names are case sensitive. {"wait": false} is not the unit value, and a match key
// containing a dot renders unescaped in the path. An empty journal location and scheme prefixes
// with nothing after them are refused.
TEST(PolicyDocument, RefusesFlowsJournalAndTelemetry) {
  expect_refusals({
      {R"({"flows": {"on_nondeterminism": "WARN"}})", "flows.on_nondeterminism",
       "unknown variant `WARN`, expected one of `fail`, `warn`, `branch`"},
      {R"({"flows": {"on_busy": "block"}})", "flows.on_busy", "unknown variant `block`, expected one of `skip`, `wait`, `fail`"},
      {R"({"flows": {"on_busy": {"wait": false}}})", "flows.on_busy.wait", "invalid type: boolean `false`, expected unit"},
      {R"({"flows": {"entrypoints": null}})", "flows.entrypoints", "invalid type: null, expected a sequence"},
      {R"({"flows": {"match": {"a": {}}}})", "flows.match.a", "missing field `argv`"},
      {R"({"flows": {"match": {"a": []}}})", "flows.match.a",
       "invalid length 0, expected struct FlowMatchRule with 1 element"},
      {R"({"flows": {"match": {"a.b": {"argv": [1]}}}})", "flows.match.a.b.argv[0]",
       "invalid type: integer `1`, expected a string"},
      {R"({"flows": {"x": 1}})", "flows.x",
       "unknown field `x`, expected one of `entrypoints`, `on_nondeterminism`, `on_busy`, `match`"},
      {R"({"journal": "file:"})", "journal", "unparseable journal location literal: file:"},
      {R"({"journal": "postgres://"})", "journal", "unparseable journal location literal: postgres://"},
      {R"({"journal": ""})", "journal", "unparseable journal location literal: "},
      {R"({"journal": 1})", "journal", "invalid type: integer `1`, expected a string"},
      {R"({"telemetry": {"console": null}})", "telemetry.console", "invalid type: null, expected a boolean"},
      {R"({"telemetry": {"console": "yes"}})", "telemetry.console",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"telemetry": {"otlp": "x"}})", "telemetry.otlp",
       "unknown field `otlp`, expected `otlp_endpoint` or `console`"},
  });
}

// In the last case "Timeout" sorts before "breaker" and "timeout", because 'T' is 0x54 and 'b' is
// 0x62. Its unknown-field fault therefore wins over the bad timeout.
TEST(PolicyDocument, FirstFaultInByteOrderOfKeysIsReported) {
  // Written in one order, visited in another: "flows" < "journal" < "target"
  // at the top, "a" < "b" among targets, "breaker" < "timeout" inside one.
  expect_refusals({
      {R"({"target": {"x": {"timeout": "bad"}}, "journal": "bad", "flows": {"on_busy": "bad"}})", "flows.on_busy",
       "unknown variant `bad`, expected one of `skip`, `wait`, `fail`"},
      {R"({"target": {"x": {"timeout": "bad"}}, "journal": "bad"})", "journal",
       "unparseable journal location literal: bad"},
      {R"({"target": {"b": {"timeout": "1"}, "a": {"rate": "1"}}})", "target.a.rate", "unparseable rate literal: 1"},
      {R"({"target": {"x": {"timeout": "1", "breaker": {"window": "1s"}}}})", "target.x.breaker", kBreakerMode},
      {R"({"target": {"x": {"timeout": "1", "Timeout": "1s"}}})", "target.x.Timeout",
       "unknown field `Timeout`, expected " + kTargetFields},
  });
}

// These are the full texts the refusal gives, built by configure_message. They include a root path
// shown as "." and a sequence-form path starting with "[1]".
TEST(PolicyDocument, ConfigureRendersThePathAndMessage) {
  struct Case {
    std::string document;
    std::string shown;
  } cases[] = {
      {R"({"target": {"api.example.com": {"retry": {"attempts": 0}}}})",
       "policy invalid at target.api.example.com.retry.attempts: invalid value: integer `0`, expected a nonzero u32"},
      {under_target(R"({"timeout": "5 sec"})"), "policy invalid at target.x.timeout: unparseable duration literal: 5 sec"},
      {"null", "policy invalid at .: invalid type: null, expected struct Policy"},
      {R"([{}, {"x": {"fallback": [1]}}])",
       "policy invalid at [1].x.fallback[0]: invalid type: integer `1`, expected a string"},
      {under_target(R"({"poll": {"interval": "0s", "deadline": "0s", "until": {"field": "f", "terminal": ["t"]}}})"),
       "policy invalid at target.x.poll: invalid poll.interval literal: 0 \u2014 must be a nonzero duration"},
  };
  for (const auto& c : cases) {
    const auto decoded = deserialize_policy(Json::parse(c.document));
    ASSERT_FALSE(decoded.has_value()) << c.document;
    EXPECT_EQ(configure_message(decoded.error()), c.shown);
  }
}

}  // namespace
}  // namespace varn
