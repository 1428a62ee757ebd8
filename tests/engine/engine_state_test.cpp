// The engine's state and configuration: a fresh engine, trace ids, the
// engine clock, configure (errors, the breaker lint),
// layer lookups and the small read operations.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "journal/sqlite_journal.h"
#include "policy/resolve.h"
#include "support/log.h"

namespace varn {
namespace {

using testing::PausedEngine;
using testing::ScriptedEffect;
using testing::ok_result;
using testing::request_for;

Json doc(const char* text) { return Json::parse(text); }

// Layer lookups on a fresh engine do not create target entries, so the enumeration that follows
// still counts zero targets.
TEST(EngineFresh, AnswersNullLayersFailNondeterminismNoJournalAndAnEmptyState) {
  PausedEngine e;
  EXPECT_EQ(e.engine->layer("api", "retry"), Json(nullptr));
  EXPECT_EQ(e.engine->layer("llm:openai", "timeout"), Json(nullptr));
  EXPECT_EQ(e.engine->on_nondeterminism(), NondeterminismResponse::fail);
  EXPECT_EQ(e.engine->journal(), nullptr);
  EXPECT_EQ(e.engine->call_count(), 0u);
  EXPECT_EQ(e.clock_ms(), 0u);
  EXPECT_EQ(e.engine->event_sink(), nullptr);
  int targets = 0;
  e.engine->targets().for_each_target([&](const std::string&, TargetState&) { ++targets; });
  EXPECT_EQ(targets, 0);
}

// One counter numbers calls across all targets. Ids are zero-padded to six digits, so 999999 gives
// "t-999999" and 1000000 gives the seven-digit "t-1000000".
TEST(EngineCalls, TraceIdsCountAcrossTargetsFromOneAndWidenPastSixDigits) {
  PausedEngine e;
  ScriptedEffect effect({ok_result()});
  EXPECT_EQ(e.run(request_for("a"), effect).trace_id, "t-000001");
  EXPECT_EQ(e.run(request_for("b"), effect).trace_id, "t-000002");
  EXPECT_EQ(e.run(request_for("a"), effect).trace_id, "t-000003");
  EXPECT_EQ(e.stats("a").calls, 2u);
  EXPECT_EQ(e.stats("b").calls, 1u);

  // The counter itself widens the id: read it as the 1000000th call would.
  for (std::uint64_t expected : {999'999ull, 1'000'000ull}) {
    while (e.engine->call_count() + 1 < expected) e.engine->begin_call("bulk");
    // begin_call alone advances call_count, so the loop above stops one call short and this call
    // receives exactly the expected number.
    EXPECT_EQ(e.engine->begin_call("bulk").outcome.trace_id, "t-" + std::to_string(expected));
  }
}

// begin_call creates the target's entry, since the entry it returns is the one find then gives.
// With no configuration its policy equals a default EffectivePolicy.
TEST(EngineCalls, BeginCallGivesTheFreshOutcome) {
  PausedEngine e;
  const BegunCall call = e.engine->begin_call("api");
  CallOutcome expected = CallOutcome::fresh("t-000001");
  EXPECT_EQ(call.outcome, expected);
  EXPECT_EQ(call.entry, e.engine->targets().find("api"));
  ASSERT_NE(call.policy, nullptr);
  EXPECT_EQ(*call.policy, EffectivePolicy{});
}

// clock_ms truncates to whole milliseconds: 1500 ms plus 999 µs still reads 1500, and one more
// microsecond reads 1501.
TEST(EngineClock, MovesExactlyWithAdvanceAndWithTimerJumpsOnAPausedClock) {
  PausedEngine e;
  EXPECT_EQ(e.clock_ms(), 0u);
  e.runtime.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(e.clock_ms(), 1500u);
  e.runtime.advance(std::chrono::microseconds(999));
  EXPECT_EQ(e.clock_ms(), 1500u);  // whole milliseconds only
  e.runtime.advance(std::chrono::microseconds(1));
  EXPECT_EQ(e.clock_ms(), 1501u);
  // A sleep with nothing else to do jumps the clock by exactly its length.
  e.runtime.block_on([]() -> Task<void> { co_await sleep_for(std::chrono::milliseconds(250)); }());
  // The block above slept 250 ms on the paused clock, so it reads 1501 + 250 = 1751.
  EXPECT_EQ(e.clock_ms(), 1751u);
  // Outside the run time the engine reads the real clock, which a paused
  // origin taken at construction may lie ahead of or behind; either way it
  // never fails.
  (void)e.engine->clock_ms();
}

// A start later than the end gives 0 rather than underflowing, a partial millisecond is dropped,
// and the widest span gives a finite count.
TEST(EngineClock, IsZeroBeforeTheOriginAndSaturatesNowhereShort) {
  EXPECT_EQ(whole_ms_between(Instant(Duration(5'000'000)), Instant(Duration(1'000'000))), 0u);
  EXPECT_EQ(whole_ms_between(Instant(Duration(1'000'000)), Instant(Duration(3'999'999))), 2u);
  EXPECT_EQ(whole_ms_between(Instant::min(), Instant::max()), 18446744073709ull);
}

TEST(EngineConfigure, ADocumentThatDoesNotDecodeIsRefusedWithItsPathAndChangesNothing) {
  PausedEngine e;
  e.configure_ok(doc(R"j({"target": {"api": {"timeout": "2s"}}})j"));
  const auto before = e.engine->policy();

  struct Case {
    const char* document;
    const char* message;
  };
  // Each message begins "policy invalid at <path>: ", and the root path is written ".". Only the
  // prefix is compared, so the detail for "soon" is left open.
  const Case cases[] = {
      {R"j({"targets": {}})j", "policy invalid at targets: unknown field `targets`"},
      {R"j({"target": {"api": {"timeout": "soon"}}})j", "policy invalid at target.api.timeout: "},
      {R"j(5)j", "policy invalid at .: invalid type: integer `5`, expected struct Policy"},
  };
  for (const auto& c : cases) {
    auto result = e.engine->configure(doc(c.document));
    ASSERT_FALSE(result.has_value()) << c.document;
    EXPECT_EQ(result.error().code, ErrorCode::E001);
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
    // A refused document leaves both the raw layer and the typed policy as they were.
    EXPECT_EQ(e.engine->layer("api", "timeout"), Json("2s"));
    EXPECT_EQ(e.engine->policy(), before);
  }
}

// A new document replaces the whole policy, so flows omitted in the second document reset
// on_nondeterminism to fail.
TEST(EngineConfigure, ReplacesTypedAndRawPolicyAndCallsAfterwardsSeeTheNewOne) {
  PausedEngine e;
  e.configure_ok(doc(R"j({"target": {"api": {"retry": {"attempts": 1}}}, "flows": {"on_nondeterminism": "warn"}})j"));
  EXPECT_EQ(e.engine->on_nondeterminism(), NondeterminismResponse::warn);
  ScriptedEffect failing({testing::error_result(ErrorClass::conn)});
  EXPECT_EQ(e.run(request_for("api"), failing).attempts, 1u);

  e.configure_ok(doc(R"j({"target": {"api": {"retry": {"attempts": 2, "schedule": "fixed(0ms)"}}}})j"));
  EXPECT_EQ(e.engine->on_nondeterminism(), NondeterminismResponse::fail);
  EXPECT_EQ(e.engine->layer("api", "retry"), doc(R"j({"attempts": 2, "schedule": "fixed(0ms)"})j"));
  EXPECT_EQ(e.run(request_for("api"), failing).attempts, 2u);
}

// Only layers that set failures together with window, failure_rate or min_calls warn. Target "a"
// sets failures alone and "c" lacks it, so neither warns. Defaults come before targets, and a
// target label is its JSON-quoted key, so b"q appears as "b\"q". configure still succeeds.
TEST(EngineConfigure, TheBreakerLintWarnsPerLayerInOrderAndNeverRefuses) {
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scoped(sink);
  PausedEngine e;
  e.configure_ok(doc(R"j({
    "defaults": {"outbound": {"breaker": {"failures": 5, "window": "10s"}},
                 "llm": {"breaker": {"failures": 2, "min_calls": 3}}},
    "target": {"b\"q": {"breaker": {"failures": 1, "failure_rate": 0.5}},
               "a": {"breaker": {"failures": 3}},
               "c": {"breaker": {"window": "1s", "failure_rate": 0.5}}}})j"));
  std::vector<std::string> warnings;
  for (const auto& record : sink->records()) {
    if (record.level != log::Level::warn) continue;
    EXPECT_EQ(record.target, "varnrun_core::engine");
    warnings.push_back(record.message);
  }
  const auto text = [](const std::string& label) {
    return "policy " + label +
           ".breaker sets `failures` (count mode) alongside rate-mode knobs (window/failure_rate/min_calls), "
           "which are inert in count mode. Remove `failures` to select rate mode.";
  };
  EXPECT_EQ(warnings, (std::vector<std::string>{text("defaults.outbound"), text("defaults.llm"),
                                                text("target.\"b\"q\"")}));
}

// The lookup goes from the target entry to defaults.llm, but only for targets that begin exactly
// with lowercase "llm:", and then to defaults.outbound. Plain "llm" therefore gets the outbound
// retry.
TEST(EngineLayer, FallsBackPerKeyThroughTheLlmAndOutboundDefaults) {
  PausedEngine e;
  // A member holding null is found: null, no fall-through.
  e.configure_ok(doc(R"j({
    "defaults": {"outbound": {"retry": {"attempts": 1}, "timeout": "1s", "rate": "1/s"},
                 "llm": {"retry": {"attempts": 2}}},
    "target": {"llm:openai": {"retry": {"attempts": 3}, "timeout": null}, "api": {"budget": "x"}}})j"));
  struct Case {
    const char* target;
    const char* key;
    Json expected;
  };
  const Case cases[] = {
      {"llm:openai", "retry", doc(R"j({"attempts": 3})j")},  // the target entry
      {"llm:other", "retry", doc(R"j({"attempts": 2})j")},   // defaults.llm
      {"LLM:other", "retry", doc(R"j({"attempts": 1})j")},   // upper case never reads defaults.llm
      {"llm:openai", "rate", Json("1/s")},                 // entry lacks it: outbound
      {"llm:openai", "timeout", Json(nullptr)},            // entry holds null
      {"api", "budget", Json("x")},
      {"api", "timeout", Json("1s")},
      {"api", "nonsense", Json(nullptr)},
      {"llm", "retry", doc(R"j({"attempts": 1})j")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e.engine->layer(c.target, c.key), c.expected) << c.target << " " << c.key;
  }
}

// A list-form document is decoded by position, so its timeout becomes 1000 ms, but layer walks
// only objects and finds nothing.
TEST(EngineLayer, AListFormDocumentOrEntryAnswersNull) {
  PausedEngine e;
  // The document in list form: defaults, target, flows, journal, telemetry.
  e.configure_ok(doc(R"j([{"outbound": {"timeout": "1s"}}, {}, null, null, null])j"));
  EXPECT_EQ(e.engine->policy()->policy.defaults.outbound->timeout, 1000u);
  EXPECT_EQ(e.engine->layer("api", "timeout"), Json(nullptr));
  // A target entry in list form (timeout first) is decoded but not walked.
  e.configure_ok(doc(R"j({"target": {"api": ["2s"]}, "defaults": {"outbound": {"timeout": "1s"}}})j"));
  // The list-form entry does apply to the typed policy, yet layer skips it and falls back to the
  // outbound default "1s".
  EXPECT_EQ(e.engine->policy()->effective("api").timeout, 2000u);
  EXPECT_EQ(e.engine->layer("api", "timeout"), Json("1s"));
}

// With no policy the host itself is the target. A configured pattern such as "*.example.com" wins
// once present, and a known LLM host maps to its "llm:" target.
TEST(EngineReads, ResolveTargetReadsTheCurrentPolicyAndTheLlmHostsAreTheMap) {
  PausedEngine e;
  EXPECT_EQ(e.engine->resolve_target("GET", "api.example.com", std::nullopt, std::nullopt, std::nullopt),
            "api.example.com");
  e.configure_ok(doc(R"j({"target": {"*.example.com": {}}})j"));
  EXPECT_EQ(e.engine->resolve_target("GET", "api.example.com", std::nullopt, std::nullopt, std::nullopt),
            "*.example.com");
  EXPECT_EQ(e.engine->resolve_target("POST", "api.openai.com", "https", 443, "/v1"), "llm:openai");
  EXPECT_EQ(Engine::known_llm_hosts(), known_llm_host_pairs());
  EXPECT_EQ(Engine::known_llm_hosts().size(), 4u);
}

// An exception thrown while one target's lock is held poisons the whole target state, so even
// another target's first call fails with InternalError.
TEST(EngineState, AHolderThatFailsPoisonsTheStateOfEveryTarget) {
  PausedEngine e;
  ScriptedEffect effect({ok_result()});
  e.run(request_for("a"), effect);
  try {
    // The lock guard is released during unwinding, and that is when the poisoning happens.
    auto held = e.engine->targets().entry("a").lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  // Gives true only for an InternalError with exactly this message, and false if the operation
  // succeeds.
  const auto poisoned = [](auto&& operation) {
    try {
      operation();
    } catch (const InternalError& error) {
      return std::string(error.what()) == "state lock poisoned";
    }
    return false;
  };
  EXPECT_TRUE(poisoned([&] { e.engine->begin_call("b"); }));  // another target's first call
  EXPECT_TRUE(poisoned([&] { e.run(request_for("a"), effect); }));
  EXPECT_TRUE(poisoned([&] { e.engine->targets().for_each_target([](const std::string&, TargetState&) {}); }));
  // The rest of the engine is untouched.
  EXPECT_EQ(e.engine->layer("a", "retry"), Json(nullptr));
  // layer and configure do not touch the target state, so they keep working.
  EXPECT_TRUE(e.engine->configure(Json::object()).has_value());
}

// attach_journal works only while this engine handle is the only one. Once a second shared_ptr
// exists it throws InternalError, and the journal attached earlier stays.
TEST(EngineJournal, AttachesWhileUnsharedOnlyAndHandsOutSharedReferences) {
  testing::TempDir dir;
  PausedEngine e;
  auto opened = SqliteJournal::open(dir / "journal.db");
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<Journal> journal(std::move(*opened));
  e.engine->attach_journal(journal);
  EXPECT_EQ(e.engine->journal(), journal);

  std::shared_ptr<Engine> second_holder = e.engine;
  EXPECT_THROW(e.engine->attach_journal(nullptr), InternalError);
  EXPECT_EQ(e.engine->journal(), journal);
}

}  // namespace
}  // namespace varn
