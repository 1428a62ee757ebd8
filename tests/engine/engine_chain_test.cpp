// The layer chain: the envelope version check, polling (eligibility, the
// judge, the loop and its deadline), the feed lines and spans of a call,
// and a configure while a call is in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "engine/poll.h"
#include "support/log.h"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testing::PausedEngine;
using testing::ScriptedEffect;
using testing::error_result;
using testing::ok_result;
using testing::read_feed;
using testing::request_for;

Json doc(const char* text) { return Json::parse(text); }

TEST(PollEligibility, OnlyIdempotentGetAndHeadWithTheirSpace) {
  struct Case {
    const char* op;
    bool idempotent;
    bool eligible;
  };
  const Case cases[] = {
      {"GET https://a/x", true, true}, {"HEAD https://a/x", true, true}, {"GET https://a/x", false, false},
      {"get https://a/x", true, false}, {"GET", true, false},             {"POST https://a/x", true, false},
      {"GETX https://a", true, false},  {"GET ", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_poll_eligible(request_for("t", c.op, c.idempotent)), c.eligible) << c.op;
  }
}

TEST(PollJudge, JudgesTheTopLevelFieldOfThePayloadOrOfItsDecodedBody) {
  const PollUntil until{"state", {"done", "failed"}};
  struct Case {
    const char* payload;
    PollVerdict verdict;
  };
  // {"state":"done"} and {"state":"running"} and [1] and "x" in base64.
  const Case cases[] = {
      {R"j({"state": "done"})j", PollVerdict::terminal},
      {R"j({"state": "failed", "other": 1})j", PollVerdict::terminal},
      {R"j({"state": "running"})j", PollVerdict::not_terminal},
      {R"j({"state": "DONE"})j", PollVerdict::not_terminal},
      {R"j({"state": 1})j", PollVerdict::not_terminal},
      {R"j({"state": null})j", PollVerdict::not_terminal},
      {R"j({"state": ["done"]})j", PollVerdict::not_terminal},
      {R"j({"nested": {"state": "done"}})j", PollVerdict::not_judgeable},
      {R"j({})j", PollVerdict::not_judgeable},
      {R"j([{"state": "done"}])j", PollVerdict::not_judgeable},
      {R"j("done")j", PollVerdict::not_judgeable},
      {R"j(null)j", PollVerdict::not_judgeable},
      {R"j({"status": 200, "headers": {}, "state": "done"})j", PollVerdict::not_judgeable},
      {R"j({"status": 200, "state": "done"})j", PollVerdict::terminal},
      {R"j({"body_b64": "eyJzdGF0ZSI6ImRvbmUifQ==", "status": 200, "headers": {}})j", PollVerdict::terminal},
      {R"j({"body_b64": "eyJzdGF0ZSI6InJ1bm5pbmcifQ==", "state": "done"})j", PollVerdict::not_terminal},
      {R"j({"body_b64": "WzFd"})j", PollVerdict::not_judgeable},                     // [1]
      {R"j({"body_b64": "Ingi"})j", PollVerdict::not_judgeable},                     // "x"
      {R"j({"body_b64": "bm90IGpzb24="})j", PollVerdict::not_judgeable},             // not json
      {R"j({"body_b64": "eyJzdGF0ZSI6ImRvbmUifQ"})j", PollVerdict::not_judgeable},   // padding missing
      {R"j({"body_b64": "eyJzdGF0ZSI6ImRvbmUifQ==\n"})j", PollVerdict::not_judgeable},
      {R"j({"body_b64": 5, "state": "done"})j", PollVerdict::not_judgeable},
      {R"j({"body_b64": "e30="})j", PollVerdict::not_judgeable},                     // {} has no field
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_poll_response(until, doc(c.payload)), c.verdict) << c.payload;
  }
}

// A policy that polls target "api" every `interval` until `deadline`.
Json poll_policy(const char* interval, const char* deadline, const char* retry = nullptr) {
  Json target = {{"poll", {{"interval", interval}, {"deadline", deadline},
                           {"until", {{"field", "state"}, {"terminal", {"done"}}}}}}};
  if (retry != nullptr) target["retry"] = doc(retry);
  return {{"target", {{"api", target}}}};
}

const AttemptResult kRunning = ok_result({{"state", "running"}});
const AttemptResult kDone = ok_result({{"state", "done"}});

TEST(PollLoop, CyclesRestartAtAttemptOneUntilTerminalAndSleepTheInterval) {
  PausedEngine e;
  e.configure_ok(poll_policy("1s", "1m", R"j({"schedule": "fixed(10ms)"})j"));
  ScriptedEffect effect({error_result(ErrorClass::conn), kRunning, error_result(ErrorClass::conn), kDone});
  const CallOutcome outcome = e.run(request_for("api", "GET https://api/job"), effect);
  EXPECT_EQ(outcome.result, "ok");
  EXPECT_EQ(outcome.payload, Json({{"state", "done"}}));
  EXPECT_EQ(effect.calls(), (std::vector<std::uint32_t>{1, 2, 1, 2}));
  EXPECT_EQ(outcome.attempts, 4u);
  EXPECT_EQ(outcome.waits_ms, (std::vector<std::uint64_t>{10, 10}));  // poll sleeps are not waits
  EXPECT_EQ(e.clock_ms(), 10 + 1000 + 10u);
  const TargetStats stats = e.stats("api");
  EXPECT_EQ(stats.attempts, 4u);
  EXPECT_EQ(stats.retries, 2u);
  EXPECT_EQ(stats.successes, 1u);
}

TEST(PollLoop, EndsWithE016WhenTheNextIntervalWouldPassTheDeadline) {
  struct Case {
    const char* interval;
    const char* deadline;
    std::size_t effect_calls;
    std::uint64_t clock;
    const char* deadline_text;
  };
  const Case cases[] = {
      {"1s", "2500ms", 3, 2000, "2500ms"},  // 2000 + 1000 > 2500 on the third response
      {"1s", "0s", 1, 0, "0ms"},           // a zero deadline ends after the first
      {"1s", "2s", 3, 2000, "2000ms"},     // 1000 + 1000 is not past 2000; 3000 is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deadline);
    PausedEngine e;
    e.configure_ok(poll_policy(c.interval, c.deadline));
    ScriptedEffect effect({kRunning});
    const CallOutcome outcome = e.run(request_for("api", "GET https://api/job"), effect);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->code, ErrorCode::E016);
    EXPECT_EQ(outcome.error->error_class, ErrorClass::other);
    EXPECT_EQ(outcome.error->message,
              std::string("GET https://api/job poll deadline exceeded: 'state' not terminal after ") + c.deadline_text);
    EXPECT_FALSE(outcome.payload.has_value());
    EXPECT_EQ(effect.calls().size(), c.effect_calls);
    EXPECT_EQ(e.clock_ms(), c.clock);
    EXPECT_EQ(e.stats("api").failures, 1u);
  }
}

TEST(PollLoop, AFailingCycleKeepsItsCodeAndUnjudgeableOrIneligibleCallsRunOnce) {
  PausedEngine e;
  e.configure_ok(poll_policy("1s", "1m"));
  ScriptedEffect failing({kRunning, error_result(ErrorClass::other, "bad")});
  const CallOutcome failed = e.run(request_for("api", "GET https://api/job"), failing);
  EXPECT_EQ(failed.error->code, ErrorCode::E015);
  EXPECT_EQ(failing.calls(), (std::vector<std::uint32_t>{1, 1}));

  auto log_sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scoped(log_sink);
  ScriptedEffect unjudgeable({ok_result({{"other", 1}})});
  EXPECT_EQ(e.run(request_for("api", "GET https://api/job"), unjudgeable).result, "ok");
  EXPECT_EQ(unjudgeable.calls().size(), 1u);
  const auto notes = log_sink->find(log::Level::debug, "poll fail-open: response not judgeable; returned as-is");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(*notes[0].field("target"), Json("api"));
  EXPECT_EQ(*notes[0].field("field"), Json("state"));

  for (Request request : {request_for("api", "POST https://api/job"), request_for("api", "GET https://x", false)}) {
    ScriptedEffect once({kRunning});
    EXPECT_EQ(e.run(request, once).result, "ok");
    EXPECT_EQ(once.calls().size(), 1u);
  }
}

TEST(EnvelopeVersion, AnotherVersionIsRefusedWithE004BeforeAnythingElse) {
  testing::TempDir root;
  {
    PausedEngine e(&root.path());
    e.configure_ok(poll_policy("1s", "1m"));
    Request request = request_for("api");
    request.v = 2;
    ScriptedEffect effect({ok_result()});
    const CallOutcome outcome = e.run(request, effect);
    EXPECT_EQ(outcome.result, "error");
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->code, ErrorCode::E004);
    EXPECT_EQ(outcome.error->error_class, ErrorClass::other);
    EXPECT_EQ(outcome.error->message, "unsupported envelope version 2");  // never a trace hint
    EXPECT_EQ(outcome.error->http_status, std::nullopt);
    EXPECT_EQ(outcome.attempts, 0u);
    EXPECT_EQ(outcome.breaker, BreakerState::closed);
    EXPECT_TRUE(effect.calls().empty());
    const TargetStats stats = e.stats("api");
    EXPECT_EQ(stats.calls, 1u);
    EXPECT_EQ(stats.failures, 1u);
    EXPECT_EQ(stats.attempts, 0u);
  }
  const auto feed = read_feed(root.path());
  EXPECT_EQ(feed.kinds(), (std::vector<std::string>{"run_start", "call_start", "call_end"}));
  EXPECT_EQ(feed.events.back()["code"], "VARN-E004");
}

TEST(CallFeed, ARetriedCallWritesItsEventsInOrderAndItsFailureCarriesTheTraceHint) {
  testing::TempDir root;
  CallOutcome ok_call;
  CallOutcome failed_call;
  {
    PausedEngine e(&root.path());
    e.configure_ok({{"target", {{"api", {{"retry", {{"schedule", "fixed(200ms)"}, {"attempts", 2}}}}}}}});
    ScriptedEffect effect({error_result(ErrorClass::http, "down", 503), ok_result({{"id", 1}})});
    ok_call = e.run(request_for("api", "GET https://api/x"), effect);
    ScriptedEffect failing({error_result(ErrorClass::conn, "")});
    failed_call = e.run(request_for("api", "GET https://api/y"), failing);
  }  // the engine goes: its sink writes everything and joins the writer
  const auto feed = read_feed(root.path());
  EXPECT_EQ(feed.kinds(), (std::vector<std::string>{
                              "run_start", "call_start", "attempt_start", "attempt_error", "backoff",
                              "attempt_start", "call_end", "call_start", "attempt_start", "attempt_error",
                              "backoff", "attempt_start", "attempt_error", "call_end"}));
  // Members in the feed's own order, the clock in every line.
  EXPECT_EQ(feed.raw[1], R"j({"v":1,"seq":1,"ms":0,"event":"call_start","call":"t-000001","target":"api","op":"GET https://api/x"})j");
  EXPECT_EQ(feed.raw[3], R"j({"v":1,"seq":3,"ms":0,"event":"attempt_error","call":"t-000001","target":"api","attempt":1,"class":"http","http_status":503})j");
  EXPECT_EQ(feed.raw[4], R"j({"v":1,"seq":4,"ms":0,"event":"backoff","call":"t-000001","target":"api","attempt":1,"wait_ms":200})j");
  EXPECT_EQ(feed.raw[5], R"j({"v":1,"seq":5,"ms":200,"event":"attempt_start","call":"t-000001","target":"api","attempt":2})j");
  EXPECT_EQ(feed.raw[6], R"j({"v":1,"seq":6,"ms":200,"event":"call_end","call":"t-000001","target":"api","result":"ok","attempts":2})j");
  EXPECT_EQ(feed.raw[9], R"j({"v":1,"seq":9,"ms":200,"event":"attempt_error","call":"t-000002","target":"api","attempt":1,"class":"conn"})j");
  EXPECT_EQ(feed.raw[13], R"j({"v":1,"seq":13,"ms":400,"event":"call_end","call":"t-000002","target":"api","result":"error","code":"VARN-E010","attempts":2})j");

  EXPECT_EQ(ok_call.trace_id, "t-000001");
  ASSERT_TRUE(failed_call.error.has_value());
  EXPECT_EQ(failed_call.error->message,
            "GET https://api/y failed 2/2 attempts (last: conn). trace: varn trace " + feed.run_id + "#7");
}

// The fields of a span, in the order they were given or recorded.
std::vector<std::pair<std::string, Json>> fields_of(const log::SpanRecord& span) {
  std::vector<std::pair<std::string, Json>> fields;
  for (const auto& field : span.fields) fields.emplace_back(field.name, field.value);
  return fields;
}

TEST(CallSpans, EachCallRecordsItsEndOnItsSpanAndEachAttemptItsOwn) {
  auto log_sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scoped(log_sink);
  PausedEngine e;
  e.configure_ok({{"target", {{"api", {{"retry", {{"schedule", "fixed(5ms)"}, {"attempts", 2}}}}}}}});
  ScriptedEffect effect({error_result(ErrorClass::http, "x", 503), ok_result()});
  e.run(request_for("api", "GET https://api/x"), effect);
  ScriptedEffect failing({error_result(ErrorClass::conn)});
  e.run(request_for("api", "GET https://api/y"), failing);

  using Fields = std::vector<std::pair<std::string, Json>>;
  const auto spans = log_sink->spans();
  ASSERT_EQ(spans.size(), 6u);
  for (const auto& span : spans) EXPECT_EQ(span.target, "varnrun_core::engine");
  EXPECT_EQ(spans[0].name, "varn.call");
  EXPECT_EQ(spans[0].level, log::Level::info);
  EXPECT_EQ(fields_of(spans[0]), (Fields{{"target", "api"}, {"op", "GET https://api/x"}, {"trace_id", "t-000001"},
                                         {"result", "ok"}, {"attempts", 2}, {"from_cache", false},
                                         {"throttled", false}, {"breaker", "closed"}}));
  EXPECT_EQ(spans[1].name, "varn.attempt");
  EXPECT_EQ(spans[1].level, log::Level::debug);
  EXPECT_EQ(spans[1].spans, std::vector<std::string>{"varn.call"});
  EXPECT_EQ(fields_of(spans[1]),
            (Fields{{"attempt", 1}, {"result", "error"}, {"class", "http"}, {"http_status", 503}, {"wait_ms", 5}}));
  EXPECT_EQ(fields_of(spans[2]), (Fields{{"attempt", 2}, {"result", "ok"}}));
  EXPECT_EQ(fields_of(spans[3]), (Fields{{"target", "api"}, {"op", "GET https://api/y"}, {"trace_id", "t-000002"},
                                         {"result", "error"}, {"error_code", "VARN-E010"}, {"attempts", 2},
                                         {"from_cache", false}, {"throttled", false}, {"breaker", "closed"}}));
  EXPECT_EQ(fields_of(spans[5]), (Fields{{"attempt", 2}, {"result", "error"}, {"class", "conn"}}));
}

TEST(CallPolicy, AConfigureDuringACallInFlightDoesNotChangeThatCall) {
  PausedEngine e;
  e.configure_ok({{"target", {{"api", {{"retry", {{"attempts", 3}, {"schedule", "fixed(0ms)"}}}}}}}});
  ScriptedEffect effect({error_result(ErrorClass::conn)}, ScriptedEffect::Mode::suspending);
  effect.on_attempt = [&](std::uint32_t attempt) {
    if (attempt == 1) {
      auto configured = e.engine->configure({{"target", {{"api", {{"retry", {{"attempts", 1}}}}}}}});
      ASSERT_TRUE(configured.has_value());
    }
  };
  EXPECT_EQ(e.run(request_for("api"), effect).attempts, 3u);
  effect.on_attempt = nullptr;
  EXPECT_EQ(e.run(request_for("api"), effect).attempts, 1u);  // the next call reads the new one
}

}  // namespace
}  // namespace varn
