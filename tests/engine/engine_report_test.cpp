// The metrics report: a fresh engine, a scripted run compared whole, and the
// byte order of its target keys.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_test_support.h"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testing::PausedEngine;
using testing::ScriptedEffect;
using testing::error_result;
using testing::ok_result;
using testing::request_for;

// The report read on the engine's paused clock.
Json report_of(PausedEngine& e) {
  auto scope = e.runtime.enter();
  return e.engine->report();
}

Request with_args(std::string target, std::string args_hash) {
  Request request = request_for(std::move(target));
  request.args_hash = std::move(args_hash);
  return request;
}

TEST(Report, OfAFreshEngine) {
  PausedEngine e;
  EXPECT_EQ(report_of(e).dump(), R"({"clock_ms":0,"targets":{},"v":1})");
}

TEST(Report, OfAScriptedRun) {
  PausedEngine e;
  e.configure_ok(Json::parse(R"j({"target": {
      "B": {"retry": {"attempts": 1}, "breaker": {"failures": 1, "cooldown": "5s"}},
      "a": {"retry": {"attempts": 3, "schedule": "fixed(100ms)"}, "rate": "1/s", "cache": {"ttl": "1m"}}}})j"));
  // "a": one retry (100 ms), a memory hit, then a call throttled for 900 ms.
  ScriptedEffect flaky({error_result(ErrorClass::conn), ok_result(1)});
  e.run(with_args("a", "h1"), flaky);
  EXPECT_TRUE(e.run(with_args("a", "h1"), flaky).from_cache);
  ScriptedEffect ok({ok_result(2)});
  EXPECT_EQ(e.run(with_args("a", "h2"), ok).throttle_wait_ms, 900u);
  // "ab": no policy. "B": a failure opens, the next call is rejected.
  e.run(request_for("ab"), ok);
  ScriptedEffect failing({error_result(ErrorClass::conn)});
  e.run(request_for("B"), failing);
  e.run(request_for("B"), ok);

  EXPECT_EQ(report_of(e).dump(),
            R"({"clock_ms":1000,"targets":{)"
            R"("B":{"attempts":1,"breaker_opens":1,"breaker_state":"open","cache_hits":0,"calls":2,"failures":2,)"
            R"("retries":0,"successes":0,"throttled":0},)"
            R"("a":{"attempts":3,"breaker_opens":0,"breaker_state":"closed","cache_hits":1,"calls":3,"failures":0,)"
            R"("retries":1,"successes":3,"throttled":1},)"
            R"("ab":{"attempts":1,"breaker_opens":0,"breaker_state":"closed","cache_hits":0,"calls":1,"failures":0,)"
            R"("retries":0,"successes":1,"throttled":0}},"v":1})");

  // Once the cooldown has passed the breaker reads closed, its openings stay.
  e.runtime.advance(5s);
  const Json later = report_of(e);
  EXPECT_EQ(later["clock_ms"], 6000);
  EXPECT_EQ(later["targets"]["B"]["breaker_state"], "closed");
  EXPECT_EQ(later["targets"]["B"]["breaker_opens"], 1);
}

TEST(Report, TargetsFollowTheBytesOfTheirKeys) {
  PausedEngine e;
  ScriptedEffect ok({ok_result()});
  for (const char* target : {"ab", "\xc3\xa9", "a", "B", "A b", "", "a\x7f"}) e.run(request_for(target), ok);
  std::vector<std::string> keys;
  const Json report = report_of(e);
  for (const auto& [key, value] : report["targets"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "A b", "B", "a", "ab", "a\x7f", "\xc3\xa9"}));
}

}  // namespace
}  // namespace varn
