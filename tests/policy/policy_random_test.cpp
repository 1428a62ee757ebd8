// Randomised robustness of the policy decoder and the text grammars: seeded
// generators of arbitrary JSON documents, of mutations of valid policies and
// of grammar-like texts. Every input must give a value or an error (never a
// crash, a sanitizer report or an exception), and every error must point at
// a place that exists in the document. Run under AddressSanitizer and
// UndefinedBehaviorSanitizer by the test command; the seeds are fixed so a
// failure reproduces. VARN_POLICY_RANDOM_ITERATIONS raises the count for a
// longer local run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "policy/grammar.h"
#include "policy/policy.h"
#include "support/connection_text.h"

namespace varn {
namespace {

int iterations(int fallback) {
  if (const char* text = std::getenv("VARN_POLICY_RANDOM_ITERATIONS")) {
    const int n = std::atoi(text);
    if (n > 0) return n;
  }
  return fallback;
}

// Pieces that the grammars and the schema react to, so random texts and keys
// reach deep into the decoder instead of failing at the first byte.
const std::vector<std::string> kTextPieces = {
    "0", "1", "7", "00", "429", "599", "600", "18446744073709551615", "18446744073709551616", "ms", "s", "m", "h",
    "sec", "min", "hour", "/", "+", "-", ".", "e", "x", "x2", "x1.5", "xnan", "xinf", "exp(", "fixed(", ")", ",",
    "max ", "jitter", "upTo", "andThen", " ", "  ", "\t", "\n", "\u00a0", "\u3000", "\u2028", "\u0085", "\u200b",
    "file:", "postgres://", "conn", "timeout", "cancelled", "other", "4xx", "5xx", "\"", "\\", "\x01", "\x7f",
    "\xc2", "\xe2\x80", "\xff", "\u00e9", "\U0001F600", "memory", "persistent", "always", "dev", "off", "args",
    "url", "fail", "warn", "branch", "skip", "wait",
};

const std::vector<std::string> kKeys = {
    "defaults", "target", "flows", "journal", "telemetry", "outbound", "llm", "timeout", "retry", "breaker",
    "rate", "cache", "idempotency", "poll", "fallback", "budget", "attempts", "schedule", "on", "failures",
    "cooldown", "window", "failure_rate", "min_calls", "ttl", "scope", "mode", "key", "header", "interval",
    "deadline", "until", "field", "terminal", "entrypoints", "on_nondeterminism", "on_busy", "match", "argv",
    "otlp_endpoint", "console", "memory", "persistent", "x", "api.example.com", "", "a b", "Timeout", "zzz",
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }

  std::string text() {
    std::string out;
    const auto pieces = below(6);
    for (std::uint64_t i = 0; i < pieces; ++i) {
      if (chance(10)) {
        out.push_back(static_cast<char>(below(256)));
      } else {
        out += kTextPieces[below(kTextPieces.size())];
      }
    }
    return out;
  }

  std::string key() { return chance(85) ? kKeys[below(kKeys.size())] : text(); }

  Json number() {
    switch (below(7)) {
      case 0: return Json(std::uint64_t{0});
      case 1: return Json(static_cast<std::uint64_t>(below(6)));
      case 2: return Json(std::uint64_t{4294967295ULL} + below(3));
      case 3: return Json(std::numeric_limits<std::uint64_t>::max() - below(2));
      case 4: return Json(-static_cast<std::int64_t>(below(5)) - 1);
      case 5: return Json(std::numeric_limits<std::int64_t>::min());
      default: {
        const double floats[] = {0.0, -0.0, 0.5, 1.0, 1.5, 2.0, -0.25, 1e30, 1e-300, 4.9e-324,
                                 std::numeric_limits<double>::max(), 1.0000000000000002, 0.1};
        return Json(floats[below(std::size(floats))]);
      }
    }
  }

  // An arbitrary JSON value, biased towards the shapes of a policy.
  Json value(int depth) {
    const auto kind = depth <= 0 ? below(4) : below(7);
    switch (kind) {
      case 0: return nullptr;
      case 1: return chance(50);
      case 2: return number();
      case 3: return text();
      case 4: {
        Json array = Json::array();
        const auto n = below(5);
        for (std::uint64_t i = 0; i < n; ++i) array.push_back(value(depth - 1));
        return array;
      }
      default: {
        Json object = Json::object();
        const auto n = below(5);
        for (std::uint64_t i = 0; i < n; ++i) object[key()] = value(depth - 1);
        return object;
      }
    }
  }

  // Changes one node of `doc` somewhere along a random walk.
  void mutate(Json& doc) {
    Json* node = &doc;
    while (true) {
      const bool container = node->is_object() || node->is_array();
      if (!container || node->empty() || chance(12)) break;
      auto it = node->begin();
      std::advance(it, static_cast<std::ptrdiff_t>(below(node->size())));
      node = &*it;
    }
    switch (below(9)) {
      case 0: *node = value(2); break;
      case 1: *node = nullptr; break;
      case 2: *node = text(); break;
      case 3: *node = number(); break;
      case 4:  // an unknown or duplicate-looking member
        if (node->is_object()) (*node)[key()] = value(1);
        break;
      case 5:  // drop a member or an element
        if (node->is_object() && !node->empty()) {
          auto it = node->begin();
          std::advance(it, static_cast<std::ptrdiff_t>(below(node->size())));
          node->erase(it);
        } else if (node->is_array() && !node->empty()) {
          node->erase(below(node->size()));
        }
        break;
      case 6:  // member form to sequence form (values in key order)
        if (node->is_object()) {
          Json array = Json::array();
          for (auto& [k, v] : node->items()) array.push_back(v);
          *node = std::move(array);
        }
        break;
      case 7:  // a string to the map form of an enumeration
        if (node->is_string()) *node = Json::object({{node->get<std::string>(), chance(70) ? Json() : value(0)}});
        break;
      default:  // append to a list
        if (node->is_array()) node->push_back(chance(50) ? Json(text()) : value(1));
        break;
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Valid documents that the mutations start from.
std::vector<Json> seeds() {
  const char* texts[] = {
      R"j({})j",
      R"j({"defaults": {"outbound": {"retry": {"attempts": 4, "on": ["conn", "5xx"]}, "breaker": {"failures": 3}}},
          "target": {"api.example.com": {"timeout": "2s", "cache": {"ttl": "1m", "scope": "persistent"}}}})j",
      R"j({"target": {"x": {"timeout": "250ms", "rate": "10 / sec", "idempotency": {"header": "K"},
          "poll": {"interval": "1s", "deadline": "0s", "until": {"field": "status", "terminal": ["done"]}},
          "fallback": ["a"], "budget": "b", "cache": {"mode": "dev", "key": "url"},
          "breaker": {"window": "10s", "failure_rate": 0.5, "min_calls": 10, "cooldown": "1m"},
          "retry": {"schedule": "exp(100ms, x2, max 1s) upTo 500ms andThen fixed(2s)", "on": ["429", "timeout"]}}},
          "flows": {"entrypoints": ["main"], "on_nondeterminism": "warn", "on_busy": "wait",
                    "match": {"m": {"argv": ["python", "x.py"]}}},
          "journal": "file:j.db", "telemetry": {"otlp_endpoint": "http://o", "console": false}})j",
      R"j([{"llm": [null, [4]]}, {"x": ["5s", null, null, "1/min"]}, [[], "warn"], "postgres://h/db", ["o", true]])j",
  };
  std::vector<Json> out;
  for (const char* text : texts) out.push_back(Json::parse(text));
  return out;
}

// The error's path must lead through the document: every key and variant is
// a member of the object before it, every index an element of the array
// before it (a failure at a record, a missing field or a wrong length, ends
// at a value that exists too).
void expect_path_in_document(const Json& doc, const PolicyDecodeError& error) {
  const Json* node = &doc;
  for (const auto& segment : error.path.segments()) {
    switch (segment.kind) {
      case PathSegment::Kind::key:
      case PathSegment::Kind::variant:
        ASSERT_TRUE(node->is_object() && node->contains(segment.text))
            << error.path.to_string() << " in " << doc.dump();
        node = &(*node)[segment.text];
        break;
      case PathSegment::Kind::index:
        ASSERT_TRUE(node->is_array() && segment.index < node->size())
            << error.path.to_string() << " in " << doc.dump();
        node = &(*node)[segment.index];
        break;
      case PathSegment::Kind::unknown:
        FAIL() << "unknown segment from a JSON document";
    }
  }
}

void expect_valid_target_policy(const TargetPolicy& t, const Json& doc) {
  if (t.retry) {
    EXPECT_GE(t.retry->attempts, 1u) << doc.dump();
    ASSERT_FALSE(t.retry->schedule.empty()) << doc.dump();
    for (std::size_t s = 0; s < t.retry->schedule.size(); ++s) {
      EXPECT_EQ(t.retry->schedule[s].up_to.has_value(), s + 1 != t.retry->schedule.size()) << doc.dump();
    }
  }
  if (t.breaker) {
    const BreakerPolicy& b = *t.breaker;
    EXPECT_TRUE(validate_breaker_policy({b.failures, b.cooldown, b.window, b.failure_rate, b.min_calls}))
        << doc.dump();
    if (b.failure_rate) {
      EXPECT_TRUE(*b.failure_rate > 0.0 && *b.failure_rate <= 1.0) << doc.dump();
    }
    if (b.failures) {
      EXPECT_NE(*b.failures, 0u) << doc.dump();
    }
    if (b.min_calls) {
      EXPECT_NE(*b.min_calls, 0u) << doc.dump();
    }
  }
  if (t.rate) {
    EXPECT_NE(t.rate->count, 0u) << doc.dump();
  }
  if (t.poll) {
    EXPECT_NE(t.poll->interval, 0u) << doc.dump();
    EXPECT_FALSE(t.poll->until.field.empty()) << doc.dump();
    EXPECT_FALSE(t.poll->until.terminal.empty()) << doc.dump();
  }
}

// An accepted document holds only values that passed their grammar and
// validation, and its target map has exactly the document's keys.
void expect_only_validated_values(const Policy& policy, const Json& doc) {
  for (const auto& [key, target] : policy.target) expect_valid_target_policy(target, doc);
  if (policy.defaults.outbound) expect_valid_target_policy(*policy.defaults.outbound, doc);
  if (policy.defaults.llm) expect_valid_target_policy(*policy.defaults.llm, doc);
  if (policy.journal) {
    EXPECT_TRUE(validate_journal_location(*policy.journal)) << doc.dump();
  }
  if (doc.is_object() && doc.contains("target")) {
    std::vector<std::string> keys;
    for (const auto& [key, unused] : doc["target"].items()) keys.push_back(key);
    std::vector<std::string> decoded_keys;
    for (const auto& [key, unused] : policy.target) decoded_keys.push_back(key);
    EXPECT_EQ(decoded_keys, keys) << doc.dump();
  }
}

void check_document(const Json& doc, int& accepted) {
  const auto decoded = deserialize_policy(doc);
  if (decoded) {
    ++accepted;
    expect_only_validated_values(*decoded, doc);
    return;
  }
  EXPECT_FALSE(decoded.error().message.empty()) << doc.dump();
  expect_path_in_document(doc, decoded.error());
}

TEST(PolicyRandom, ArbitraryDocumentsGiveAPolicyOrAnError) {
  Generator gen(0x5eed'0001);
  int accepted = 0;
  const int n = iterations(20000);
  for (int i = 0; i < n; ++i) {
    const Json doc = gen.value(5);
    ASSERT_NO_FATAL_FAILURE(check_document(doc, accepted));
  }
  EXPECT_GT(accepted, 0);  // the generator reaches valid documents too
}

TEST(PolicyRandom, MutatedValidPoliciesGiveAPolicyOrAnError) {
  const std::vector<Json> valid = seeds();
  for (const auto& doc : valid) ASSERT_TRUE(deserialize_policy(doc).has_value()) << doc.dump();
  Generator gen(0x5eed'0002);
  int accepted = 0;
  const int n = iterations(30000);
  for (int i = 0; i < n; ++i) {
    Json doc = valid[gen.below(valid.size())];
    const auto mutations = 1 + gen.below(4);
    for (std::uint64_t m = 0; m < mutations; ++m) gen.mutate(doc);
    ASSERT_NO_FATAL_FAILURE(check_document(doc, accepted));
  }
  // Many mutations keep a document valid (a changed duration, a dropped
  // optional member); if none did, the mutations would test nothing deep.
  EXPECT_GT(accepted, n / 20);
}

TEST(PolicyRandom, GrammarsAcceptOrRefuseEveryText) {
  Generator gen(0x5eed'0003);
  const int n = iterations(50000);
  for (int i = 0; i < n; ++i) {
    const std::string text = gen.text();
    const auto expect_literal = [&](const auto& result) {
      if (!result) {
        EXPECT_EQ(result.error().literal, text);
      }
    };
    expect_literal(parse_duration(text));
    expect_literal(parse_rate(text));
    expect_literal(parse_schedule(text));
    expect_literal(parse_schedule_segment(text));
    expect_literal(parse_retry_condition(text));
    if (const auto location = validate_journal_location(text); !location) {
      // A refused URL is shown as a connection string is, never whole.
      const bool url = text.find("://") != std::string::npos;
      EXPECT_EQ(location.error().literal, url ? redact_connection_string(text) : text);
    }
    if (const auto schedule = parse_schedule(text)) {
      // Accepted schedules keep the hand-off invariant the retry arithmetic needs.
      ASSERT_FALSE(schedule->empty()) << text;
      for (std::size_t s = 0; s < schedule->size(); ++s) {
        EXPECT_EQ((*schedule)[s].up_to.has_value(), s + 1 != schedule->size()) << text;
      }
    }
    if (const auto rate = parse_rate(text)) {
      EXPECT_NE(rate->count, 0u) << text;
      EXPECT_TRUE(rate->period_ms == 1000 || rate->period_ms == 60000 || rate->period_ms == 3600000) << text;
    }
  }
}

}  // namespace
}  // namespace varn
