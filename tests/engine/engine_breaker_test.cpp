// The circuit breaker through the engine: when count and rate modes open,
// probes after the cooldown, the outcome's breaker field with and without a
// policy, rejections (their text, counters and events), a cooldown that
// never ends, and the breaker's own bookkeeping where only concurrent calls
// reach it.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/breaker.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "support/log.h"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testing::PausedEngine;
using testing::ScriptedEffect;
using testing::TempDir;
using testing::error_result;
using testing::ok_result;
using testing::read_feed;
using testing::request_for;

// With one attempt per call, each of these failures is one failed call for the breaker.
const AttemptResult kConn = error_result(ErrorClass::conn, "refused");

// A policy whose target "api" makes one attempt per call under `breaker`.
Json breaker_policy(const Json& breaker) {
  // One attempt per call makes each call exactly one breaker sample, so the letter strings map one
  // to one onto samples.
  return {{"target", {{"api", {{"retry", {{"attempts", 1}}}, {"breaker", breaker}}}}}};
}

// Runs one call of "api" that fails ('F') or succeeds ('S').
CallOutcome call(PausedEngine& e, char kind) {
  // Any letter other than 'F' runs a successful attempt with payload 1.
  ScriptedEffect effect({kind == 'F' ? kConn : ok_result(1)});
  return e.run(request_for("api"), effect);
}

// What a call's outcome says about the breaker: 'c' ran, breaker closed;
// 'o' ran, breaker open; 'R' rejected without running.
char verdict(const CallOutcome& outcome) {
  // The rejection is checked first, because a rejected outcome also reports the breaker as open.
  if (outcome.error && outcome.error->code == ErrorCode::E012) return 'R';
  return outcome.breaker == BreakerState::open ? 'o' : 'c';
}

struct SequenceCase {
  const char* name;
  Json breaker;
  // One call per letter: 'F' fails, 'S' succeeds, '+' advances the clock by
  // 1 s instead of calling, '>' by 9999 ms, ']' by 10000 ms.
  std::string calls;
  // One letter per call (see verdict).
  std::string expected;
};

// Rows worth noting. A "failures" key selects count mode, and the rate knobs are then ignored.
// Rate mode opens only from the tenth sample on, and it opens at a failed share exactly equal to
// failure_rate (5 of 10) but not below it (4 of 10). A sample exactly window old has left the
// window, while one 1 ms younger still counts.
TEST(Breaker, OpensByCountOrRateAndProbesAfterTheCooldown) {
  const Json count_knobs = {{"failures", 2}, {"window", "10s"}, {"failure_rate", 0.1}, {"min_calls", 1}};
  const Json rate = {{"window", "10s"}, {"failure_rate", 0.5}, {"cooldown", "1s"}};
  const SequenceCase cases[] = {
      {"default: the fifth straight failure opens", Json::object(), "FFFFFF", "ccccoR"},
      {"default: a success restarts the count", Json::object(), "FFFFSFFFFF", "ccccccccco"},
      {"failures 1 opens on the first failure", {{"failures", 1}}, "FF", "oR"},
      {"rate knobs do nothing in count mode", count_knobs, "SFF", "cco"},
      {"rate: nine failures never open", rate, "FFFFFFFFF", "ccccccccc"},
      {"rate: the tenth sample opens", rate, "FFFFFFFFFFS", "cccccccccoR"},
      {"rate: the tenth sample at the failed share", rate, "SSSSSFFFFF", "ccccccccco"},
      {"rate: below the failed share", rate, "SSSSSSFFFF", "cccccccccc"},
      {"rate: a sample exactly window old is dropped", rate, "FFFFFFFFF]F", "cccccccccc"},
      {"rate: one ms younger still counts", rate, "FFFFFFFFF>F", "ccccccccco"},
      {"rate: min_calls", {{"window", "10s"}, {"failure_rate", 0.5}, {"min_calls", 2}}, "FF", "co"},
      {"count: a failed probe re-opens", {{"failures", 1}, {"cooldown", "1s"}}, "FS+FS", "oRoR"},
      {"count: a successful probe closes", {{"failures", 2}, {"cooldown", "1s"}}, "FF+SFFS", "coccoR"},
      {"rate: a failed probe re-opens", {{"window", "10s"}, {"failure_rate", 1}, {"min_calls", 1}, {"cooldown", "1s"}},
       "F+F", "oo"},
      {"rate: a successful probe closes and empties the window",
       {{"window", "10s"}, {"failure_rate", 0.5}, {"min_calls", 2}, {"cooldown", "1s"}}, "FF+SFSF", "coccco"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PausedEngine e;
    e.configure_ok(breaker_policy(c.breaker));
    std::string got;
    for (char step : c.calls) {
      switch (step) {
        // Clock steps make no call and add no letter to the verdict string.
        case '+': e.runtime.advance(1s); continue;
        case '>': e.runtime.advance(9999ms); continue;
        case ']': e.runtime.advance(10000ms); continue;
        default: break;
      }
      got += verdict(call(e, step));
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Drives admit_breaker and record_outcome directly, so that several probes are in flight at once.
// This cannot happen with one call at a time.
TEST(Breaker, AFailedProbeReopensEvenWhenAnotherAlreadyDid) {
  PausedEngine e;
  e.configure_ok(breaker_policy({{"failures", 1}, {"cooldown", "1s"}}));
  TargetEntry& entry = e.engine->targets().entry("api");
  const BreakerPolicy& policy = *e.engine->policy()->effective("api").breaker;
  // The entered runtime scope makes runtime_now read the paused clock, which advance moves.
  auto scope = e.runtime.enter();
  // Records a failed outcome under the given admission and returns the breaker field it produced.
  const auto fail = [&](BreakerAdmission admission) {
    CallOutcome outcome;
    e.engine->record_outcome(entry, e.engine->policy()->effective("api"), admission, {},
                             std::unexpected(CallError{}), outcome);
    return outcome.breaker;
  };
  CallOutcome first;
  ASSERT_EQ(e.engine->admit_breaker(entry, &policy, first, std::nullopt, runtime_now()), BreakerAdmission::admitted);
  EXPECT_EQ(fail(BreakerAdmission::admitted), BreakerState::open);
  e.runtime.advance(1s);
  std::vector<BreakerAdmission> admissions;
  for (int i = 0; i < 3; ++i) {
    CallOutcome outcome;
    admissions.push_back(e.engine->admit_breaker(entry, &policy, outcome, std::nullopt, runtime_now()));
  }
  // After the cooldown, every admission is a probe, not just the first.
  EXPECT_EQ(admissions, std::vector<BreakerAdmission>(3, BreakerAdmission::probe));
  EXPECT_EQ(fail(BreakerAdmission::probe), BreakerState::open);
  EXPECT_EQ(fail(BreakerAdmission::probe), BreakerState::open);
  // The count is 3: the first opening plus one for each failed probe, even though the second probe
  // found the breaker already open.
  EXPECT_EQ(entry.lock()->breaker->opens, 3u);
  // A success of any of them closes it.
  CallOutcome closing;
  e.engine->record_outcome(entry, e.engine->policy()->effective("api"), BreakerAdmission::probe, {}, Json(1),
                           closing);
  EXPECT_EQ(closing.breaker, BreakerState::closed);
  EXPECT_FALSE(entry.lock()->breaker->opened_until.has_value());
}

// Calls BreakerEntry directly. A window and failure_rate without failures select rate mode, and
// min_calls 2 means the first failure alone cannot open the breaker.
TEST(Breaker, ASuccessThatClosesEmptiesTheWindow) {
  // Samples can reach an open breaker's window when calls admitted before it
  // opened end afterwards.
  BreakerPolicy policy;
  policy.window = 10000;
  policy.failure_rate = 0.5;
  policy.min_calls = 2;
  const BreakerMode mode = BreakerMode::of(policy);
  ASSERT_EQ(mode.kind, BreakerMode::Kind::rate);
  const Instant t0{};
  BreakerEntry entry;
  EXPECT_FALSE(entry.record_failure(mode, 1000, BreakerAdmission::admitted, t0));
  // Two failures of two samples open the breaker, and opening clears the window.
  EXPECT_TRUE(entry.record_failure(mode, 1000, BreakerAdmission::admitted, t0));
  EXPECT_TRUE(entry.window.empty());
  // A failure recorded while the breaker is open lands in the window but does not report a new
  // opening.
  EXPECT_FALSE(entry.record_failure(mode, 1000, BreakerAdmission::admitted, t0));  // admitted before it opened
  EXPECT_EQ(entry.window.size(), 1u);
  // The success closes the breaker and resets both the samples and the failure count.
  EXPECT_TRUE(entry.record_success(mode, t0));
  EXPECT_TRUE(entry.window.empty());
  EXPECT_EQ(entry.window_failures, 0u);
  // After the reset, one failure is below min_calls again, and the number of openings stays at 1.
  EXPECT_FALSE(entry.record_failure(mode, 1000, BreakerAdmission::admitted, t0));
  EXPECT_EQ(entry.opens, 1u);
}

// A target with no breaker policy gets an entry without breaker state. Once an entry has been
// opened, though, its state still sets the outcome and the report after the policy loses its
// breaker.
TEST(Breaker, NoPolicyMakesNoEntryButAnOldEntryStillSetsTheFields) {
  PausedEngine e;
  ScriptedEffect ok({ok_result(1)});
  e.run(request_for("plain"), ok);
  ASSERT_NE(e.engine->targets().find("plain"), nullptr);
  EXPECT_FALSE(e.engine->targets().find("plain")->lock()->breaker.has_value());

  e.configure_ok(breaker_policy({{"failures", 1}, {"cooldown", "10s"}}));
  EXPECT_EQ(verdict(call(e, 'F')), 'o');
  e.configure_ok({{"target", {{"api", {{"retry", {{"attempts", 1}}}}}}}});
  // No breaker policy now: admitted and run, but the open entry decides the field.
  ScriptedEffect effect({ok_result(2)});
  CallOutcome outcome = e.run(request_for("api"), effect);
  EXPECT_EQ(effect.calls().size(), 1u);
  EXPECT_TRUE(outcome.is_ok());
  EXPECT_EQ(outcome.breaker, BreakerState::open);
  EXPECT_EQ(e.engine->report()["targets"]["api"]["breaker_state"], "open");
  // ... and the success did not close it.
  EXPECT_TRUE(e.engine->targets().find("api")->lock()->breaker->opened_until.has_value());
}

// A rejection makes no attempt but counts as a call and as a failure. Hence 2 calls, 1 attempt and
// 2 failures after one F and one rejection.
TEST(Breaker, ARejectedCallMakesNoAttemptAndCountsAsAFailure) {
  for (const bool with_sink : {false, true}) {
    SCOPED_TRACE(with_sink ? "with a sink" : "without a sink");
    TempDir dir;
    PausedEngine e(with_sink ? &dir.path() : nullptr);
    e.configure_ok(breaker_policy({{"failures", 1}, {"cooldown", "1m"}}));
    call(e, 'F');
    ScriptedEffect effect({ok_result()});
    const CallOutcome outcome = e.run(request_for("api"), effect);
    EXPECT_TRUE(effect.calls().empty());
    EXPECT_EQ(outcome.attempts, 0u);
    EXPECT_EQ(outcome.result, "error");
    EXPECT_EQ(outcome.breaker, BreakerState::open);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->code, ErrorCode::E012);
    EXPECT_EQ(outcome.error->error_class, ErrorClass::other);
    EXPECT_FALSE(outcome.error->http_status.has_value());
    EXPECT_FALSE(outcome.error->original.has_value());
    const TargetStats stats = e.stats("api");
    EXPECT_EQ(stats.calls, 2u);
    EXPECT_EQ(stats.attempts, 1u);
    EXPECT_EQ(stats.failures, 2u);
    std::string expected = "breaker OPEN for api: failed fast, call not attempted";
    if (with_sink) {
      e.engine->flush_events();
      const auto feed = read_feed(dir.path());
      const auto starts = feed.of_kind("call_start");
      ASSERT_EQ(starts.size(), 2u);
      // The hint names the run and the seq of the rejected call's own call_start event, the second
      // one in the feed.
      expected += ". trace: varn trace " + feed.run_id + "#" + std::to_string(starts[1]["seq"].get<std::uint64_t>());
      EXPECT_EQ(feed.of_kind("breaker_reject").size(), 1u);
    }
    EXPECT_EQ(outcome.error->message, expected);
  }
}

// A cooldown of the largest uint64 in ms has not ended after a hundred years of paused time, so
// every later call is rejected.
TEST(Breaker, ACooldownOfTheLargestValueStaysOpen) {
  PausedEngine e;
  e.configure_ok(breaker_policy({{"failures", 1}, {"cooldown", "18446744073709551615ms"}}));
  EXPECT_EQ(verdict(call(e, 'F')), 'o');
  e.runtime.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(verdict(call(e, 'S')), 'R');
  EXPECT_EQ(e.engine->report()["targets"]["api"]["breaker_state"], "open");
}

TEST(Breaker, TransitionsAreEventsAndDebugRecords) {
  TempDir dir;
  auto capture = std::make_shared<log::CapturingSink>();
  log::ScopedSink installed(capture);
  PausedEngine e(&dir.path());
  e.configure_ok(breaker_policy({{"failures", 1}, {"cooldown", "2s"}}));
  call(e, 'F');  // opens
  call(e, 'S');  // rejected
  e.runtime.advance(2s);
  call(e, 'S');  // probe, closes
  e.engine->flush_events();
  const auto feed = read_feed(dir.path());
  std::vector<std::string> breaker_kinds;
  for (const auto& kind : feed.kinds()) {
    if (kind.starts_with("breaker_")) breaker_kinds.push_back(kind);
  }
  EXPECT_EQ(breaker_kinds, (std::vector<std::string>{"breaker_open", "breaker_reject", "breaker_half_open",
                                                     "breaker_close"}));
  const auto opened = feed.of_kind("breaker_open").at(0);
  // The raw line is looked up at the event's seq, and its fields come in a fixed order. The call
  // starts at paused time 0, so "ms" is 0, and the cooldown is given in ms.
  EXPECT_EQ(feed.raw[opened["seq"].get<std::size_t>()],
            R"({"v":1,"seq":)" + std::to_string(opened["seq"].get<int>()) +
                R"(,"ms":0,"event":"breaker_open","call":"t-000001","target":"api","cooldown_ms":2000})");
  // The probe is admitted once the 2 s cooldown has passed, so its half_open event carries ms
  // 2000.
  EXPECT_EQ(feed.of_kind("breaker_half_open").at(0)["ms"], 2000);
  // The order within the probe's call: half_open before its attempt, close after it.
  std::vector<std::string> third;
  // Only the third call's events are kept, to check where the breaker events fall among its
  // attempt events.
  for (const auto& line : feed.events) {
    if (line.value("call", "") == "t-000003") third.push_back(line["event"]);
  }
  EXPECT_EQ(third, (std::vector<std::string>{"call_start", "breaker_half_open", "attempt_start", "breaker_close",
                                             "call_end"}));

  std::vector<std::string> transitions;
  // Each transition is also logged as a debug record, in the same order as the events.
  for (const auto& record : capture->find(log::Level::debug, "breaker transition")) {
    EXPECT_EQ(record.target, "varnrun_core::engine");
    EXPECT_EQ(*record.field("target"), "api");
    transitions.push_back(record.field("transition")->get<std::string>());
  }
  EXPECT_EQ(transitions, (std::vector<std::string>{"opened", "half_open", "closed"}));
}

// The "1/s" rate throttles the calls after the first two, and the memory cache answers the second
// call without an attempt. The test checks that both the cache hit and the rejection still close
// their varn.call span and write a call_end.
TEST(Breaker, ARejectionAndACacheHitEndTheirCallSpans) {
  auto capture = std::make_shared<log::CapturingSink>();
  log::ScopedSink installed(capture);
  TempDir dir;
  PausedEngine e(&dir.path());
  Json policy = breaker_policy({{"failures", 1}, {"cooldown", "1m"}});
  policy["target"]["api"]["cache"] = {{"ttl", "1m"}};
  policy["target"]["api"]["rate"] = "1/s";
  e.configure_ok(policy);
  Request cached = request_for("api");
  cached.args_hash = "h";
  ScriptedEffect ok({ok_result(1)});
  e.run(cached, ok);                              // stored
  const CallOutcome hit = e.run(cached, ok);      // served from the memory cache
  EXPECT_TRUE(hit.from_cache);
  call(e, 'F');                                   // throttled, then opens
  const CallOutcome rejected = call(e, 'S');      // throttled, then rejected
  EXPECT_TRUE(rejected.throttled);

  std::vector<log::SpanRecord> calls;
  for (const auto& span : capture->spans()) {
    if (span.name == "varn.call") calls.push_back(span);
  }
  // The four spans are: the call that stored the value, the cache hit, the call that failed and
  // opened the breaker, and the rejected call.
  ASSERT_EQ(calls.size(), 4u);
  const auto field = [](const log::SpanRecord& span, std::string_view name) {
    for (const auto& f : span.fields) {
      if (f.name == name) return f.value;
    }
    return Json("absent");
  };
  EXPECT_EQ(field(calls[1], "result"), "ok");
  EXPECT_EQ(field(calls[1], "from_cache"), true);
  EXPECT_EQ(field(calls[1], "attempts"), 0);
  EXPECT_EQ(field(calls[3], "error_code"), "VARN-E012");
  EXPECT_EQ(field(calls[3], "breaker"), "open");
  EXPECT_EQ(field(calls[3], "throttled"), true);
  e.engine->flush_events();
  EXPECT_EQ(read_feed(dir.path()).of_kind("call_end").size(), 4u);
}

}  // namespace
}  // namespace varn
