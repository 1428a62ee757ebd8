#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "policy/policy.h"
#include "policy_segments.h"

namespace varn {
namespace {

using testing::exp_segment;
using testing::fixed_segment;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

RetryPolicy with_schedule(RetrySchedule schedule) {
  RetryPolicy policy;
  policy.attempts = 10;
  policy.schedule = std::move(schedule);
  return policy;
}

// The waits 1..n of a schedule, as (wait, jitter) pairs.
std::vector<RetryDelay> waits(const RetryPolicy& policy, std::uint32_t n) {
  std::vector<RetryDelay> out;
  for (std::uint32_t i = 1; i <= n; ++i) out.push_back(policy.delay_for_attempt(i));
  return out;
}

std::vector<std::uint64_t> wait_ms(const RetryPolicy& policy, std::uint32_t n) {
  std::vector<std::uint64_t> out;
  for (const auto& d : waits(policy, n)) out.push_back(d.wait_ms);
  return out;
}

TEST(RetryDelay, HandOffSchedules) {
  struct Case {
    const char* name;
    RetrySchedule schedule;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      // The wait that would push the sum past the bound is replaced by the
      // next segment's first wait, not cut short.
      {"exp(100ms, x2, max 1s) upTo 500ms andThen fixed(2s)",
       {exp_segment(100, 2.0, 1000, false, 500), fixed_segment(2000)},
       {100, 200, 2000, 2000, 2000, 2000}},
      // A sum equal to the bound does not hand off.
      {"fixed(1s) upTo 3s andThen fixed(10s)",
       {fixed_segment(1000, 3000), fixed_segment(10000)},
       {1000, 1000, 1000, 10000, 10000, 10000}},
      // The reached segment counts its own waits from its first one.
      {"exp(100ms, x2) upTo 500ms andThen exp(1s, x3, max 20s)",
       {exp_segment(100, 2.0, kU64Max, false, 500), exp_segment(1000, 3.0, 20000)},
       {100, 200, 1000, 3000, 9000, 20000, 20000}},
      // Three segments: the second hands off on its own sum, which starts
      // with its first wait.
      {"fixed(100ms) upTo 200ms andThen fixed(300ms) upTo 600ms andThen fixed(5ms)",
       {fixed_segment(100, 200), fixed_segment(300, 600), fixed_segment(5)},
       {100, 100, 300, 300, 5, 5, 5}},
      // A reached segment whose first wait already exceeds its bound is
      // passed over in the same step.
      {"exp(100ms, x2) upTo 500ms andThen fixed(1s) upTo 500ms andThen fixed(50ms)",
       {exp_segment(100, 2.0, kU64Max, false, 500), fixed_segment(1000, 500), fixed_segment(50)},
       {100, 200, 50, 50}},
      // The first segment's first wait is over its bound: it hands off at once.
      {"fixed(1s) upTo 500ms andThen fixed(7ms)",
       {fixed_segment(1000, 500), fixed_segment(7)},
       {7, 7, 7}},
      // A zero fixed wait never grows the sum, so it never hands off.
      {"fixed(0ms) upTo 0ms andThen fixed(9ms)",
       {fixed_segment(0, 0), fixed_segment(9)},
       {0, 0, 0, 0}},
      // The sum saturates: it reaches the largest value, which is past a
      // bound one below it.
      {"fixed(2^63) upTo 2^64-2 andThen fixed(5ms)",
       {fixed_segment(std::uint64_t{1} << 63, kU64Max - 1), fixed_segment(5)},
       {std::uint64_t{1} << 63, 5, 5}},
      // ...but a bound of the largest value is never passed.
      {"fixed(2^63) upTo 2^64-1 andThen fixed(5ms)",
       {fixed_segment(std::uint64_t{1} << 63, kU64Max), fixed_segment(5)},
       {std::uint64_t{1} << 63, std::uint64_t{1} << 63, std::uint64_t{1} << 63}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wait_ms(with_schedule(c.schedule), static_cast<std::uint32_t>(c.expected.size())),
              c.expected)
        << c.name;
  }
}

TEST(RetryDelay, JitterFollowsTheSegmentThatGaveTheWait) {
  auto policy = with_schedule({exp_segment(100, 2.0, 1000, true, 500), fixed_segment(2000)});
  EXPECT_EQ(waits(policy, 4), (std::vector<RetryDelay>{
                                  {100, true}, {200, true}, {2000, false}, {2000, false}}));
  // An exp segment without the flag, and fixed segments, never jitter.
  auto plain = with_schedule({exp_segment(100, 2.0)});
  EXPECT_FALSE(plain.delay_for_attempt(3).jitter);
  auto fixed_then_exp = with_schedule({fixed_segment(10, 15), exp_segment(40, 1.0, kU64Max, true)});
  EXPECT_EQ(waits(fixed_then_exp, 3),
            (std::vector<RetryDelay>{{10, false}, {40, true}, {40, true}}));
}

TEST(RetryDelay, ExpWaitsCapsFactorsAndRounding) {
  struct Case {
    const char* name;
    ScheduleSegment segment;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {"cap: max 1000, delay 300, x2", exp_segment(300, 2.0, 1000), {300, 600, 1000, 1000, 1000}},
      {"delay 0 waits 0", exp_segment(0, 2.0), {0, 0, 0, 0}},
      {"factor 1 is constant", exp_segment(250, 1.0), {250, 250, 250}},
      {"factor 0: the first wait, then 0", exp_segment(100, 0.0), {100, 0, 0}},
      // A negative product gives 0; the even powers are positive again.
      {"factor -2", exp_segment(100, -2.0, 1000), {100, 0, 400, 0, 1000}},
      // factor^0 is 1 even for NaN, so the first wait is always `delay`; a
      // NaN product gives `max`.
      {"factor NaN, max 5s", exp_segment(100, kNaN, 5000), {100, 5000, 5000}},
      {"factor NaN, no max", exp_segment(100, kNaN), {100, kU64Max, kU64Max}},
      {"factor inf, max 7s", exp_segment(100, kInf, 7000), {100, 7000, 7000}},
      // A zero delay waits 0 whatever the factor: 0 * inf would be NaN,
      // and NaN would mean `max`.
      {"factor inf, delay 0", exp_segment(0, kInf, 7000), {0, 0, 0}},
      {"factor NaN, delay 0", exp_segment(0, kNaN), {0, 0, 0}},
      {"first wait above max is capped", exp_segment(5000, 2.0, 1000), {1000, 1000}},
      // Halves round away from zero: 1.5 -> 2, 2.25 -> 2, 3.375 -> 3, 5.0625 -> 5.
      {"x1.5 from 1ms", exp_segment(1, 1.5), {1, 2, 2, 3, 5}},
      {"x2.5 from 1ms", exp_segment(1, 2.5), {1, 3, 6, 16}},  // 2.5 -> 3, 6.25, 15.625
      {"x0.5 from 3ms", exp_segment(3, 0.5), {3, 2, 1, 0}},   // 1.5 -> 2, 0.75, 0.375
      // Products beyond 64 bits saturate.
      {"x10 from 1ms, no max",
       exp_segment(1, 10.0),
       {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000, 10000000000,
        100000000000, 1000000000000, 10000000000000, 100000000000000, 1000000000000000,
        10000000000000000, 100000000000000000, 1000000000000000000, 10000000000000000000u,
        kU64Max, kU64Max}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wait_ms(with_schedule({c.segment}), static_cast<std::uint32_t>(c.expected.size())),
              c.expected)
        << c.name;
  }
}

TEST(RetryDelay, AttemptZeroCountsAsOne) {
  for (const auto& schedule : {RetrySchedule{exp_segment(100, 2.0, kU64Max, true)},
                               RetrySchedule{fixed_segment(1000, 500), fixed_segment(7)}}) {
    auto policy = with_schedule(schedule);
    EXPECT_EQ(policy.delay_for_attempt(0), policy.delay_for_attempt(1));
  }
}

TEST(RetryDelay, LargeAttemptNumbersAnswerWithoutWalkingEveryWait) {
  // The last segment and fixed segments are answered directly: these would
  // take seconds if every wait were walked.
  auto fixed = with_schedule({fixed_segment(1, 3'000'000'000), fixed_segment(9)});
  EXPECT_EQ(fixed.delay_for_attempt(3'000'000'000u).wait_ms, 1u);
  EXPECT_EQ(fixed.delay_for_attempt(3'000'000'001u).wait_ms, 9u);
  EXPECT_EQ(fixed.delay_for_attempt(std::numeric_limits<std::uint32_t>::max()).wait_ms, 9u);
  // 2^1024 overflows to infinity; a zero delay still waits 0.
  auto zero = with_schedule({exp_segment(0, 2.0)});
  EXPECT_EQ(zero.delay_for_attempt(2000).wait_ms, 0u);
  auto exp = with_schedule({exp_segment(200, 2.0, 30000, true)});
  EXPECT_EQ(exp.delay_for_attempt(std::numeric_limits<std::uint32_t>::max()),
            (RetryDelay{30000, true}));
}

TEST(RetryDelay, BoundedExpSegmentWhoseWaitsFadeToZeroAnswersWithoutWalking) {
  // Waits of 0 never grow the sum, so such a segment never hands off, and
  // the attempt loop runs its attempts back to back: walking every wait on
  // every call made a long retry run quadratic (minutes per call here).
  constexpr std::uint32_t n = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    ScheduleSegment bounded;
  } cases[] = {
      {"exp(1ms, x0.5) upTo 1s", exp_segment(1, 0.5, kU64Max, true, 1000)},
      {"exp(100ms, x-0.5) upTo 1s", exp_segment(100, -0.5, kU64Max, true, 1000)},
      {"exp(0ms, x2) upTo 1s", exp_segment(0, 2.0, kU64Max, true, 1000)},
      {"exp(100ms, x2, max 0ms) upTo 1s", exp_segment(100, 2.0, 0, true, 1000)},
  };
  for (const auto& c : cases) {
    auto policy = with_schedule({c.bounded, fixed_segment(5000)});
    EXPECT_EQ(policy.delay_for_attempt(n), (RetryDelay{0, true})) << c.name;
    EXPECT_EQ(policy.delay_for_attempt(n - 1), (RetryDelay{0, true})) << c.name;
  }
  // A factor too close to 1 for the shortcut still walks, and is still right.
  auto slow_fade = with_schedule({exp_segment(1, 0.9999999999999999, kU64Max, false, 3), fixed_segment(7)});
  EXPECT_EQ(slow_fade.delay_for_attempt(3), (RetryDelay{1, false}));
  EXPECT_EQ(slow_fade.delay_for_attempt(4), (RetryDelay{7, false}));
}

// The walk exactly as written: one wait at a time, no shortcuts. The real
// function skips ahead in the last segment and in fixed segments; this
// checks it lands on the same waits.
RetryDelay reference_delay(const RetrySchedule& schedule, std::uint32_t attempt) {
  auto wait_of = [](const ScheduleSegment& s, std::uint64_t k) -> std::uint64_t {
    if (s.kind == ScheduleKind::fixed) return s.delay;
    if (s.delay == 0) return 0;
    double product = std::pow(s.factor, double(k - 1)) * double(s.delay);
    double capped = std::isnan(product) ? double(s.max) : std::min(product, double(s.max));
    double r = std::round(capped);
    if (!(r > 0)) return 0;
    if (r >= 18446744073709551616.0) return kU64Max;
    return std::uint64_t(r);
  };
  std::uint32_t n = std::max<std::uint32_t>(attempt, 1);
  std::size_t seg = 0;
  std::uint64_t k = 0, sum = 0, wait = 0;
  for (std::uint32_t i = 1; i <= n; ++i) {
    ++k;
    wait = wait_of(schedule[seg], k);
    sum = sum > kU64Max - wait ? kU64Max : sum + wait;
    auto hands_off = [&](std::size_t s, std::uint64_t total) {
      return s + 1 < schedule.size() && schedule[s].up_to && total > *schedule[s].up_to;
    };
    if (hands_off(seg, sum)) {
      do {
        ++seg;
        wait = wait_of(schedule[seg], 1);
      } while (hands_off(seg, wait));
      k = 1;
      sum = wait;
    }
  }
  const auto& s = schedule[seg];
  return {wait, s.kind == ScheduleKind::exp && s.jitter};
}

TEST(RetryDelay, AgreesWithTheStepByStepWalkOnRandomSchedules) {
  std::mt19937_64 rng(20261212);
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  const double factors[] = {0.0, 0.5, 1.0, 1.5, 2.0, 3.0, -1.0, -2.0, kNaN, kInf, 0.9, -0.7};
  for (int trial = 0; trial < 2000; ++trial) {
    RetrySchedule schedule;
    const std::size_t segments = pick(1, 4);
    for (std::size_t i = 0; i < segments; ++i) {
      std::optional<std::uint64_t> up_to;
      if (i + 1 < segments) up_to = pick(0, 3) == 0 ? kU64Max - pick(0, 1) : pick(0, 2000);
      const std::uint64_t delay = pick(0, 3) == 0 ? pick(0, 3) : pick(0, 700);
      if (pick(0, 1) == 0) {
        schedule.push_back(fixed_segment(delay, up_to));
      } else {
        const std::uint64_t max = pick(0, 2) == 0 ? kU64Max : pick(0, 5000);
        schedule.push_back(exp_segment(delay, factors[pick(0, 11)], max, pick(0, 1) == 1, up_to));
      }
    }
    auto policy = with_schedule(schedule);
    for (std::uint32_t n = 0; n <= 60; ++n) {
      ASSERT_EQ(policy.delay_for_attempt(n), reference_delay(schedule, n))
          << "trial " << trial << " n " << n;
    }
  }
}

TEST(RetryDefault, WaitsAndConditions) {
  const RetryPolicy policy = RetryPolicy::default_policy();
  EXPECT_EQ(policy.attempts, 3u);
  EXPECT_EQ(waits(policy, 9), (std::vector<RetryDelay>{{200, true},
                                                        {400, true},
                                                        {800, true},
                                                        {1600, true},
                                                        {3200, true},
                                                        {6400, true},
                                                        {12800, true},
                                                        {25600, true},
                                                        {30000, true}}));
  EXPECT_EQ(policy.delay_for_attempt(50).wait_ms, 30000u);
  EXPECT_EQ(policy.on, (std::vector<RetryCondition>{{RetryConditionKind::conn, std::nullopt},
                                                    {RetryConditionKind::timeout, std::nullopt},
                                                    {RetryConditionKind::status, 429},
                                                    {RetryConditionKind::http_5xx, std::nullopt}}));
}

RetryCondition cond(RetryConditionKind kind) { return {kind, std::nullopt}; }
RetryCondition status(std::uint16_t code) { return {RetryConditionKind::status, code}; }

TEST(RetryMatches, EveryRowOfTheTable) {
  using K = RetryConditionKind;
  using C = ErrorClass;
  const std::optional<std::uint16_t> none;
  struct Case {
    std::vector<RetryCondition> on;
    ErrorClass cls;
    std::optional<std::uint16_t> http_status;
    bool expected;
  } cases[] = {
      // Nothing is retried without conditions.
      {{}, C::conn, none, false},
      {{}, C::http, 503, false},
      // Each non-http class matches its own condition only.
      {{cond(K::conn)}, C::conn, none, true},
      {{cond(K::conn)}, C::timeout, none, false},
      {{cond(K::timeout)}, C::timeout, none, true},
      {{cond(K::timeout)}, C::cancelled, none, false},
      {{cond(K::cancelled)}, C::cancelled, none, true},
      {{cond(K::cancelled)}, C::other, none, false},
      {{cond(K::other)}, C::other, none, true},
      {{cond(K::other)}, C::http, 500, false},
      // 4xx covers 400..499 of class http.
      {{cond(K::http_4xx)}, C::http, 400, true},
      {{cond(K::http_4xx)}, C::http, 404, true},
      {{cond(K::http_4xx)}, C::http, 499, true},
      {{cond(K::http_4xx)}, C::http, 399, false},
      {{cond(K::http_4xx)}, C::http, 500, false},
      {{cond(K::http_4xx)}, C::http, none, false},
      {{cond(K::http_4xx)}, C::timeout, none, false},
      {{cond(K::http_4xx)}, C::other, 404, false},
      // 5xx covers 500..599 of class http.
      {{cond(K::http_5xx)}, C::http, 500, true},
      {{cond(K::http_5xx)}, C::http, 599, true},
      {{cond(K::http_5xx)}, C::http, 600, false},
      {{cond(K::http_5xx)}, C::http, 499, false},
      {{cond(K::http_5xx)}, C::conn, 503, false},
      // A status condition matches that exact code of class http, in any range.
      {{status(503)}, C::http, 503, true},
      {{status(503)}, C::http, 504, false},
      {{status(503)}, C::http, none, false},
      {{status(503)}, C::other, 503, false},
      {{status(302)}, C::http, 302, true},
      {{status(429)}, C::http, 429, true},
      // Any one condition is enough.
      {{cond(K::conn), cond(K::http_5xx)}, C::http, 502, true},
      {{cond(K::conn), cond(K::http_5xx)}, C::timeout, none, false},
      {{status(404), cond(K::timeout)}, C::timeout, 404, true},
  };
  for (const auto& c : cases) {
    RetryPolicy policy;
    policy.on = c.on;
    EXPECT_EQ(policy.matches_failure(c.cls, c.http_status), c.expected)
        << "class " << error_class_name(c.cls) << " status "
        << (c.http_status ? int(*c.http_status) : -1) << " conditions " << c.on.size();
  }
}

}  // namespace
}  // namespace varn
