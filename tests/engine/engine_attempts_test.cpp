// The attempt loop: its decisions (code, attempts, waits, counters), the
// backoff (schedule, jitter, Retry-After), the per-attempt deadline of
// asynchronous effects, and the failure texts.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/attempts.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "engine/failure_message.h"
#include "support/fast_random.h"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testing::PausedEngine;
using testing::ScriptedEffect;
using testing::error_result;
using testing::ok_result;
using testing::request_for;

// conn is a class the default policy retries. The tests expect a script of this one result to
// answer every attempt of the call.
const AttemptResult kConn = error_result(ErrorClass::conn, "refused");

// Sums the waits of one outcome so they can be compared with the paused clock, which moves only
// when the engine waits.
std::uint64_t sum(const std::vector<std::uint64_t>& waits) {
  std::uint64_t total = 0;
  for (auto w : waits) total += w;
  return total;
}

// Each row fixes what the loop concludes. E010 means attempts ran out, E014 means a retryable
// failure was not retried because the call is not idempotent, and E015 means the class is not
// retryable. The default budget is 3 attempts.
TEST(AttemptDecisions, FollowTheDecisionTable) {
  struct Case {
    const char* name;
    const char* retry;  // the target's retry section, or nullptr for the default
    bool idempotent;
    std::vector<AttemptResult> script;
    std::optional<ErrorCode> code;  // none: ok
    std::uint32_t attempts;
  };
  // Rows worth noting. An http error without a status matches no retry condition. With a budget of
  // one attempt, exhaustion (E010) wins over E014, because no retry was possible anyway. With
  // "on": ["503"], a 503 is retried and the following 500 stops the call at 2 attempts with E015.
  const Case cases[] = {
      {"retryable until exhausted", nullptr, true, {kConn}, ErrorCode::E010, 3},
      {"retryable, not idempotent", nullptr, false, {kConn}, ErrorCode::E014, 1},
      {"not retryable at once", nullptr, true, {error_result(ErrorClass::http, "nf", 404)}, ErrorCode::E015, 1},
      {"http without status never matches", nullptr, true, {error_result(ErrorClass::http)}, ErrorCode::E015, 1},
      {"not retryable, not idempotent", nullptr, false, {error_result(ErrorClass::other)}, ErrorCode::E015, 1},
      {"one attempt, not idempotent", R"j({"attempts": 1})j", false, {kConn}, ErrorCode::E010, 1},
      {"success on the second", nullptr, true, {kConn, ok_result(7)}, std::nullopt, 2},
      {"429 then 503 then exhausted", nullptr, true,
       {error_result(ErrorClass::http, "slow", 429), error_result(ErrorClass::http, "down", 503)}, ErrorCode::E010, 3},
      {"status outside the conditions", R"j({"on": ["503"]})j", true,
       {error_result(ErrorClass::http, "", 503), error_result(ErrorClass::http, "", 500)}, ErrorCode::E015, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine for each row keeps the target counters and the clock at zero.
    PausedEngine e;
    if (c.retry != nullptr) {
      Json policy = {{"target", {{"api", {{"retry", Json::parse(c.retry)}}}}}};
      e.configure_ok(policy);
    }
    ScriptedEffect effect(c.script);
    const CallOutcome outcome = e.run(request_for("api", "GET https://api/x", c.idempotent), effect);
    EXPECT_EQ(outcome.attempts, c.attempts);
    // There is no wait after the last attempt, so every call has one wait fewer than it has
    // attempts.
    EXPECT_EQ(outcome.waits_ms.size(), c.attempts - 1);
    EXPECT_EQ(e.clock_ms(), sum(outcome.waits_ms));  // every wait moved the paused clock exactly
    std::vector<std::uint32_t> numbers;
    // The effect must be handed the attempt numbers 1, 2, … n in order.
    for (std::uint32_t n = 1; n <= c.attempts; ++n) numbers.push_back(n);
    EXPECT_EQ(effect.calls(), numbers);
    const TargetStats stats = e.stats("api");
    EXPECT_EQ(stats.calls, 1u);
    EXPECT_EQ(stats.attempts, c.attempts);
    EXPECT_EQ(stats.retries, c.attempts - 1);
    EXPECT_EQ(stats.successes, c.code ? 0u : 1u);
    EXPECT_EQ(stats.failures, c.code ? 1u : 0u);
    // None of these policies has a breaker section, so the field stays closed.
    EXPECT_EQ(outcome.breaker, BreakerState::closed);
    if (c.code) {
      EXPECT_EQ(outcome.result, "error");
      ASSERT_TRUE(outcome.error.has_value());
      EXPECT_EQ(outcome.error->code, *c.code);
      EXPECT_FALSE(outcome.payload.has_value());
    } else {
      EXPECT_EQ(outcome.result, "ok");
      EXPECT_EQ(outcome.payload, Json(7));
      EXPECT_FALSE(outcome.error.has_value());
    }
  }
}

// The default schedule waits between 100 and 200 ms, then between 200 and 400 ms. The third
// attempt reuses the script's last result, so the message ends with "last one" and counts 3/3.
TEST(AttemptDecisions, ExhaustedDefaultRetryWaitsTheJitteredScheduleAndNamesTheLastFailure) {
  PausedEngine e;
  ScriptedEffect effect({error_result(ErrorClass::conn, "first"), error_result(ErrorClass::conn, "last one")});
  const CallOutcome outcome = e.run(request_for("api", "GET https://api/x"), effect);
  ASSERT_EQ(outcome.waits_ms.size(), 2u);
  EXPECT_GE(outcome.waits_ms[0], 100u);
  EXPECT_LE(outcome.waits_ms[0], 200u);
  EXPECT_GE(outcome.waits_ms[1], 200u);
  EXPECT_LE(outcome.waits_ms[1], 400u);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->message, "GET https://api/x failed 3/3 attempts (last: conn). last one");
  EXPECT_EQ(outcome.error->error_class, ErrorClass::conn);
}

// In the fixed row, a Retry-After of 100 is below the 800 ms schedule, and the wait stays at 800.
// In the default row, 5000 is above the jittered 100..200, and the wait becomes 5000.
TEST(AttemptBackoff, RetryAfterRaisesTheJitteredWaitAndNeverShortensTheSchedule) {
  struct Case {
    const char* retry;
    std::uint64_t retry_after;
    std::uint64_t expected_wait;
  };
  const Case cases[] = {
      {nullptr, 5000, 5000},                          // above the jittered 100..200
      {R"j({"schedule": "fixed(800ms)"})j", 100, 800},  // below the schedule
      {R"j({"schedule": "exp(800ms, x1, jitter)"})j", 800, 800},  // jittered down first, then raised
  };
  for (const auto& c : cases) {
    PausedEngine e;
    if (c.retry != nullptr) e.configure_ok({{"target", {{"api", {{"retry", Json::parse(c.retry)}}}}}});
    ScriptedEffect effect({error_result(ErrorClass::conn, "x", std::nullopt, c.retry_after), ok_result()});
    const CallOutcome outcome = e.run(request_for("api"), effect);
    EXPECT_EQ(outcome.waits_ms, std::vector<std::uint64_t>{c.expected_wait});
    EXPECT_EQ(e.clock_ms(), c.expected_wait);
  }
}

// With fixed(0ms) the two waits are zero, and the clock does not move.
TEST(AttemptBackoff, AFixedZeroScheduleWaitsZeroAndAHugeRetryAfterSaturatesTheClock) {
  PausedEngine e;
  e.configure_ok({{"target", {{"api", {{"retry", {{"schedule", "fixed(0ms)"}}}}}}}});
  ScriptedEffect failing({kConn});
  EXPECT_EQ(e.run(request_for("api"), failing).waits_ms, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(e.clock_ms(), 0u);

  // Honoured unbounded: the paused clock jumps to the end of its range, and
  // the handle goes on working there.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // A Retry-After of the largest uint64 is waited in full. The test checks that the clock lands
  // beyond a trillion ms instead of wrapping back to a small value.
  ScriptedEffect huge({error_result(ErrorClass::conn, "x", std::nullopt, kMax), ok_result()});
  const CallOutcome outcome = e.run(request_for("api"), huge);
  EXPECT_EQ(outcome.waits_ms, std::vector<std::uint64_t>{kMax});
  EXPECT_EQ(outcome.result, "ok");
  const std::uint64_t at_end = e.clock_ms();
  EXPECT_GT(at_end, 1'000'000'000'000ull);
  // A retry under fixed(0ms) waits nothing, so the saturated clock stays exactly where it was.
  ScriptedEffect again({kConn, ok_result()});
  EXPECT_EQ(e.run(request_for("api"), again).result, "ok");
  EXPECT_EQ(e.clock_ms(), at_end);
}

// There are 11 possible values over 20000 draws, about 1818 each. The bound of 1000 leaves room
// for chance.
TEST(AttemptBackoff, JitterIsUniformOverTheClosedRange) {
  std::vector<int> seen(11, 0);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t v = fast_random_between(10, 20);
    ASSERT_GE(v, 10u);
    ASSERT_LE(v, 20u);
    ++seen[v - 10];
  }
  for (int count : seen) EXPECT_GT(count, 1000);  // about 1818 each
  EXPECT_EQ(fast_random_between(5, 5), 5u);
  // Bounds given in reverse order are only checked to give a value at least as large as the
  // smaller bound.
  EXPECT_EQ(fast_random_between(7, 6) >= 6, true);
  (void)fast_random_between(0, std::numeric_limits<std::uint64_t>::max());
}

// With hang_from = 0, every attempt suspends and never answers. Each one is cut off at 500 ms, and
// timeout is retried by default, so three cut-offs plus the two waits make up the whole clock.
TEST(AttemptDeadline, CutsOffEveryHangingAsyncAttemptAndEndsWithE011) {
  PausedEngine e;
  e.configure_ok({{"target", {{"api", {{"timeout", "500ms"}}}}}});
  ScriptedEffect effect({ok_result()}, ScriptedEffect::Mode::suspending);
  effect.hang_from = 0;
  const CallOutcome outcome = e.run(request_for("api", "GET https://api/slow"), effect);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->code, ErrorCode::E011);
  EXPECT_EQ(outcome.error->error_class, ErrorClass::timeout);
  EXPECT_EQ(outcome.error->message,
            "GET https://api/slow exceeded its policy timeout on attempt 3/3. no response within 500ms");
  EXPECT_EQ(outcome.error->original, std::nullopt);
  EXPECT_EQ(outcome.attempts, 3u);
  // Zero live frames shows that each cut-off coroutine frame was destroyed, not left suspended.
  EXPECT_EQ(effect.live_frames(), 0);  // every abandoned attempt was destroyed
  EXPECT_EQ(e.clock_ms(), 3 * 500 + sum(outcome.waits_ms));
}

// The retry conditions name only conn, so the first timeout ends the call. The message still shows
// the budget of 3, and a 0 ms deadline fires without moving the clock.
TEST(AttemptDeadline, ATimeoutThatIsNotRetriedEndsTheCallOnTheFirstAttempt) {
  PausedEngine e;
  e.configure_ok({{"target", {{"api", {{"timeout", "0ms"}, {"retry", {{"on", {"conn"}}}}}}}}});
  ScriptedEffect effect({ok_result()}, ScriptedEffect::Mode::suspending);
  effect.hang_from = 0;
  const CallOutcome outcome = e.run(request_for("api"), effect);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->code, ErrorCode::E011);
  EXPECT_TRUE(outcome.error->message.ends_with("on attempt 1/3. no response within 0ms")) << outcome.error->message;
  EXPECT_EQ(e.clock_ms(), 0u);
}

TEST(AttemptDeadline, AnAsyncAnswerInTimeAndASyncEffectOutlastingTheTimeoutKeepTheirResults) {
  PausedEngine e;
  e.configure_ok({{"target", {{"api", {{"timeout", "500ms"}}}}}});
  // The answer comes at 499 ms, 1 ms inside the deadline, so the payload stands.
  ScriptedEffect quick({ok_result(1)}, ScriptedEffect::Mode::suspending, 499ms);
  EXPECT_EQ(e.run(request_for("api"), quick).payload, Json(1));

  // A synchronous effect is never cut off: its own (late) result stands,
  // and an idempotent call's failure is no E011.
  ScriptedEffect slow({error_result(ErrorClass::conn, "late"), ok_result(2)});
  // The synchronous effect moves the clock 2 s during its own attempt. Its result is still used,
  // because the deadline only cuts off suspended attempts.
  slow.on_attempt = [&](std::uint32_t) { e.runtime.advance(2s); };
  const CallOutcome outcome = e.run(request_for("api"), slow);
  EXPECT_EQ(outcome.payload, Json(2));
  EXPECT_EQ(outcome.attempts, 2u);

  ScriptedEffect slow_failing({error_result(ErrorClass::other, "late")});
  slow_failing.on_attempt = [&](std::uint32_t) { e.runtime.advance(2s); };
  // A late synchronous failure keeps its own code (E015 for class other) and is not turned into
  // E011.
  EXPECT_EQ(e.run(request_for("api"), slow_failing).error->code, ErrorCode::E015);
}

TEST(AttemptPolicies, ExtremePolicyValuesNeverMakeACallFail) {
  // A timeout too long to represent is no deadline; the largest attempt
  // budget simply runs until the effect succeeds.
  PausedEngine e;
  // A timeout of the largest uint64 in ms and an attempt budget of the largest uint32 must neither
  // overflow nor reject the call.
  e.configure_ok({{"target", {{"api", {{"timeout", "18446744073709551615ms"},
                                       {"retry", {{"attempts", 4294967295u}, {"schedule", "fixed(0ms)"}}}}}}}});
  ScriptedEffect effect({kConn, kConn, kConn, kConn, ok_result(1)}, ScriptedEffect::Mode::suspending, 1h);
  const CallOutcome outcome = e.run(request_for("api"), effect);
  EXPECT_EQ(outcome.payload, Json(1));
  EXPECT_EQ(outcome.attempts, 5u);
  // Each of the five attempts takes 1 h and every wait is 0 ms, so the clock ends at exactly 5 h.
  EXPECT_EQ(e.clock_ms(), 5 * 3'600'000u);
}

// The first call's exception leaves the engine usable. The attempt it made still counts, which is
// why the total is 2.
TEST(AttemptEffects, AnExceptionOutOfAnEffectPassesThroughAndPoisonsNothing) {
  PausedEngine e;
  ScriptedEffect throwing({ok_result()});
  throwing.on_attempt = [](std::uint32_t) { throw std::runtime_error("bridge broke"); };
  EXPECT_THROW(e.run(request_for("api"), throwing), std::runtime_error);
  ScriptedEffect fine({ok_result(1)});
  EXPECT_EQ(e.run(request_for("api"), fine).payload, Json(1));
  EXPECT_EQ(e.stats("api").attempts, 2u);
}

// A timed-out last attempt turns E010 or E015 into E011. Trailing white space is trimmed,
// including "\n\t" and U+3000. An empty detail ends the text with the stop after the class. The
// hint is appended only when a trace exists.
TEST(FailureMessages, FillEachTemplateTrimTheEndAndAddTheHintOnlyWithATrace) {
  const TraceRef trace{"0192a5c3e10-03fa", 7};
  const std::string hint = " trace: varn trace 0192a5c3e10-03fa#7";
  struct Case {
    ErrorCode code;
    bool timed_out;
    AttemptError last;
    ErrorCode expected_code;
    std::string text;  // without the hint
  };
  const Case cases[] = {
      {ErrorCode::E010, false, {ErrorClass::conn, std::nullopt, std::nullopt, "refused", std::nullopt},
       ErrorCode::E010, "op failed 2/3 attempts (last: conn). refused"},
      {ErrorCode::E010, false, {ErrorClass::http, 503, std::nullopt, "", std::nullopt},
       ErrorCode::E010, "op failed 2/3 attempts (last: http 503)."},
      {ErrorCode::E010, true, {ErrorClass::timeout, std::nullopt, std::nullopt, "no response within 5ms", std::nullopt},
       ErrorCode::E011, "op exceeded its policy timeout on attempt 2/3. no response within 5ms"},
      {ErrorCode::E015, true, {ErrorClass::timeout, std::nullopt, std::nullopt, "x", std::nullopt},
       ErrorCode::E011, "op exceeded its policy timeout on attempt 2/3. x"},
      {ErrorCode::E014, false, {ErrorClass::http, 429, std::nullopt, "slow down \n\t", std::nullopt},
       ErrorCode::E014, "op failed (http 429). Not retried: call is not idempotent \u2014 observed, not retried. slow down"},
      {ErrorCode::E015, false, {ErrorClass::other, std::nullopt, std::nullopt, "ends with a stop.\u3000", Json{{"k", 1}}},
       ErrorCode::E015, "op failed (other); error class is not retryable per policy. ends with a stop."},
  };
  Request request = request_for("api", "op");
  for (const auto& c : cases) {
    for (bool with_trace : {false, true}) {
      SCOPED_TRACE(c.text);
      const std::optional<TraceRef> t = with_trace ? std::optional<TraceRef>(trace) : std::nullopt;
      const CallError error = final_failure_message(request, t, 2, 3, c.timed_out, c.code, c.last);
      EXPECT_EQ(error.code, c.expected_code);
      EXPECT_EQ(error.error_class, c.last.error_class);
      EXPECT_EQ(error.http_status, c.last.http_status);
      EXPECT_EQ(error.original, c.last.original);
      std::string expected = c.text;
      // A stop is added before the hint only when the text does not already end with one.
      if (with_trace) expected += (expected.ends_with('.') ? "" : ".") + hint;
      EXPECT_EQ(error.message, expected);
    }
  }
}

TEST(FailureMessages, TheTraceHintAddsAStopOnlyWhenMissing) {
  const std::optional<TraceRef> trace = TraceRef{"r", 2};
  EXPECT_EQ(append_trace_hint("done.", trace), "done. trace: varn trace r#2");
  EXPECT_EQ(append_trace_hint("done", trace), "done. trace: varn trace r#2");
  // An empty text with a trace still gets the stop, so the result begins with ". trace:".
  EXPECT_EQ(append_trace_hint("", trace), ". trace: varn trace r#2");
  EXPECT_EQ(append_trace_hint("done", std::nullopt), "done");
  EXPECT_EQ(append_trace_hint("", std::nullopt), "");
}

// count_attempt stops at the uint32 maximum, so repeated attempts never wrap the count back to
// zero.
TEST(AttemptCounts, SaturateAcrossPollCyclesInsteadOfWrapping) {
  CallOutcome outcome;
  outcome.attempts = std::numeric_limits<std::uint32_t>::max() - 1;
  count_attempt(outcome);
  EXPECT_EQ(outcome.attempts, std::numeric_limits<std::uint32_t>::max());
  count_attempt(outcome);
  EXPECT_EQ(outcome.attempts, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace varn
