#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "policy/policy.h"

namespace varn {
namespace {

RetryPolicy retry_with_attempts(std::uint32_t attempts) {
  RetryPolicy retry = RetryPolicy::default_policy();
  retry.attempts = attempts;
  return retry;
}

BreakerPolicy breaker_with_failures(std::uint64_t failures) {
  BreakerPolicy breaker;
  breaker.failures = failures;
  return breaker;
}

// A layer that sets all seven aspects, each recognisable by `tag`.
TargetPolicy full_layer(std::uint32_t tag) {
  TargetPolicy layer;
  layer.timeout = tag * 1000;
  layer.retry = retry_with_attempts(tag);
  layer.breaker = breaker_with_failures(tag);
  layer.rate = Rate{tag, 1000};
  layer.cache = CachePolicy{tag * 60000, CacheScope::persistent, CacheMode::dev, CacheKeySource::url};
  layer.idempotency = IdempotencyPolicy{"Idempotency-Key-" + std::to_string(tag)};
  layer.poll = PollPolicy{tag * 10, tag * 100, PollUntil{"status", {"done"}}};
  layer.fallback = std::vector<std::string>{"elsewhere"};
  layer.budget = "ten";
  return layer;
}

// Every aspect from one layer, as the effective policy shows it.
EffectivePolicy all_from(const TargetPolicy& layer) {
  return EffectivePolicy{layer.timeout, layer.retry,       layer.breaker, layer.rate,
                         layer.cache,   layer.idempotency, layer.poll};
}

// outbound sets everything (tag 1); llm sets retry and breaker (tag 2);
// targets set one aspect each.
Policy layered_policy() {
  Policy policy;
  policy.defaults.outbound = full_layer(1);
  TargetPolicy llm;
  llm.retry = retry_with_attempts(2);
  llm.breaker = breaker_with_failures(2);
  policy.defaults.llm = llm;

  TargetPolicy only_timeout;
  only_timeout.timeout = 2000;
  policy.target["api.example.com"] = only_timeout;

  TargetPolicy only_cache;
  only_cache.cache = CachePolicy{5, CacheScope::memory, CacheMode::always, CacheKeySource::args};
  policy.target["llm:openai"] = only_cache;

  TargetPolicy only_cooldown;
  BreakerPolicy cooldown;
  cooldown.cooldown = 500;
  only_cooldown.breaker = cooldown;
  policy.target["cooldown.example.com"] = only_cooldown;

  policy.target["empty.example.com"] = TargetPolicy{};
  return policy;
}

TEST(EffectivePolicy, EachAspectFallsThroughTheLayersOnItsOwn) {
  const Policy policy = layered_policy();
  const EffectivePolicy outbound = all_from(*policy.defaults.outbound);
  auto with = [&](auto&& change) {
    EffectivePolicy e = outbound;
    change(e);
    return e;
  };
  const CachePolicy llm_openai_cache = *policy.target.at("llm:openai").cache;
  const BreakerPolicy cooldown_only = *policy.target.at("cooldown.example.com").breaker;

  struct Case {
    std::string key;
    EffectivePolicy expected;
  } cases[] = {
      // A target entry with only a timeout still takes every other aspect
      // from the defaults.
      {"api.example.com", with([](EffectivePolicy& e) { e.timeout = 2000; })},
      // No entry at all: outbound throughout.
      {"other.example.com", outbound},
      // The entry exists but sets nothing.
      {"empty.example.com", outbound},
      // An "llm:" key takes retry and breaker from defaults.llm, its cache
      // from its entry, the rest from outbound.
      {"llm:openai", with([&](EffectivePolicy& e) {
         e.retry = retry_with_attempts(2);
         e.breaker = breaker_with_failures(2);
         e.cache = llm_openai_cache;
       })},
      {"llm:anthropic", with([](EffectivePolicy& e) {
         e.retry = retry_with_attempts(2);
         e.breaker = breaker_with_failures(2);
       })},
      {"llm:", with([](EffectivePolicy& e) {
         e.retry = retry_with_attempts(2);
         e.breaker = breaker_with_failures(2);
       })},
      // The prefix is case-sensitive and four bytes long.
      {"LLM:openai", outbound},
      {"llm", outbound},
      {"ll", outbound},
      {"", outbound},
      // The entry key matches byte for byte: no case folding, no patterns.
      {"API.example.com", outbound},
      {"api.example.com.", outbound},
      // A breaker that sets only cooldown hides the outbound breaker whole.
      {"cooldown.example.com", with([&](EffectivePolicy& e) { e.breaker = cooldown_only; })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy.effective(c.key), c.expected) << "key '" << c.key << "'";
  }
  EXPECT_FALSE(policy.effective("cooldown.example.com").breaker->failures.has_value());
}

TEST(EffectivePolicy, UnsetWhenNoLayerSetsIt) {
  Policy policy;
  EXPECT_EQ(policy.effective("api.example.com"), EffectivePolicy{});
  EXPECT_EQ(policy.effective("llm:openai"), EffectivePolicy{});

  // defaults.llm alone serves only "llm:" keys.
  TargetPolicy llm;
  llm.timeout = 9;
  policy.defaults.llm = llm;
  EXPECT_EQ(policy.effective("llm:openai").timeout, std::optional<DurationMs>(9));
  EXPECT_EQ(policy.effective("api.example.com"), EffectivePolicy{});
}

TEST(EffectivePolicy, TheTargetEntryWinsOverBothDefaults) {
  Policy policy;
  policy.defaults.outbound = full_layer(1);
  policy.defaults.llm = full_layer(2);
  policy.target["llm:x"] = full_layer(3);
  EXPECT_EQ(policy.effective("llm:x"), all_from(full_layer(3)));
  EXPECT_EQ(policy.effective("llm:y"), all_from(full_layer(2)));
  EXPECT_EQ(policy.effective("x"), all_from(full_layer(1)));
}

TEST(EffectivePolicy, OutlivesThePolicyItCameFrom) {
  // The engine copies the effective policy under its read lock and uses it
  // after a configure may have replaced the document: nothing may point back
  // into it. (Under AddressSanitizer a borrowed text would be a
  // use-after-free here.)
  EffectivePolicy effective;
  {
    Policy policy = layered_policy();
    effective = policy.effective("llm:openai");
    policy = Policy{};
  }
  ASSERT_TRUE(effective.idempotency.has_value());
  EXPECT_EQ(effective.idempotency->header, "Idempotency-Key-1");
  ASSERT_TRUE(effective.poll.has_value());
  EXPECT_EQ(effective.poll->until.terminal, std::vector<std::string>{"done"});
  EXPECT_EQ(effective.retry->attempts, 2u);
}

}  // namespace
}  // namespace varn

namespace varn {
namespace {

TEST(EffectivePolicy, FromADecodedDocument) {
  // Defaults and an entry as a user writes them; a written retry section
  // fills what it leaves out from the default policy.
  const auto policy = deserialize_policy(Json::parse(R"({
    "defaults": {
      "outbound": {"retry": {"attempts": 4, "on": ["conn", "5xx"]}, "breaker": {"failures": 3}},
      "llm": {"timeout": "30s", "retry": {}}
    },
    "target": {"api.example.com": {"timeout": "2s", "cache": {"ttl": "1m", "scope": "persistent"}}}
  })"));
  ASSERT_TRUE(policy.has_value()) << policy.error().path.to_string() << ": " << policy.error().message;

  RetryPolicy outbound_retry = RetryPolicy::default_policy();
  outbound_retry.attempts = 4;
  outbound_retry.on = {{RetryConditionKind::conn, std::nullopt},
                       {RetryConditionKind::http_5xx, std::nullopt}};
  BreakerPolicy outbound_breaker;
  outbound_breaker.failures = 3;

  const EffectivePolicy api = policy->effective("api.example.com");
  EXPECT_EQ(api.timeout, std::optional<DurationMs>(2000));
  EXPECT_EQ(api.retry, outbound_retry);
  EXPECT_EQ(api.breaker, outbound_breaker);
  EXPECT_EQ(api.cache, (CachePolicy{60000, CacheScope::persistent, CacheMode::always, CacheKeySource::args}));
  EXPECT_FALSE(api.rate || api.idempotency || api.poll);

  const EffectivePolicy llm = policy->effective("llm:openai");
  EXPECT_EQ(llm.timeout, std::optional<DurationMs>(30000));
  EXPECT_EQ(llm.retry, RetryPolicy::default_policy());
  EXPECT_EQ(llm.breaker, outbound_breaker);
  EXPECT_FALSE(llm.cache.has_value());
}

}  // namespace
}  // namespace varn
