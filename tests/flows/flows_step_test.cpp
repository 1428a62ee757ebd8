// Journaled steps: record then replay, failed and interrupted steps, the
// divergence responses for call and value steps, replay-only flows, a lost
// lease, value steps, journal failures, payloads that cannot be stored, and
// a step cancelled while its effect runs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "engine/engine_test_support.h"
#include "flow_test_support.h"
#include "flows/step_payload.h"
#include "journal/journal_sqlite_support.h"
#include "runtime/runtime.h"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testing::error_result;
using testing::FaultJournal;
using testing::JournalOp;
using testing::ManualClock;
using testing::ManualElapsedClock;
using testing::ok_result;
using testing::ScriptedEffect;
using testing::TempDir;

// A 3600-second lease; the lease tests advance the elapsed clock by exactly this much to make a
// whole lease pass without renewal.
constexpr Ttl kLease{3600, 0};

// The args hash becomes part of the step key: target "t" with "a1" is journaled as "t#a1", and no
// hash gives "u#-".
Request call(std::string target, std::optional<std::string> args) {
  Request request = testing::request_for(std::move(target));
  request.args_hash = std::move(args);
  return request;
}

// The bytes a step stores for a value; value() throws, so use it only for payloads that encode.
JournalBytes envelope(const Json& value) { return encode_step_payload(value).value(); }

// An effect that must never run.
class ForbiddenEffect final : public Effect {
 public:
  Task<AttemptResult> run_attempt(uint32_t) override {
    ADD_FAILURE() << "effect called";
    co_return ok_result();
  }
  bool is_synchronous() const noexcept override { return true; }
};

class FlowStepTest : public ::testing::Test {
 protected:
  // dir_ is declared before sqlite_, so the temporary directory exists before the database opens
  // in it. The flow journals through the FaultJournal wrapper, while the checks read sqlite_
  // directly and so never meet an injected fault.
  FlowStepTest()
      : sqlite_(testing::open_sqlite(dir_ / "journal.db")),
        journal_(std::make_shared<FaultJournal>(sqlite_)),
        clock_(std::make_shared<ManualClock>(1'000)),
        elapsed_(std::make_shared<ManualElapsedClock>()) {}

  // Each call builds a new FlowManager, so a second enter resumes the flow from the journal. The
  // flow id is "main#<args>#", "main#h#" by default; the optional code decides whether
  // code_changed() reports a change. A failed enter records a failure and returns nullptr.
  std::unique_ptr<FlowHandle> enter(std::optional<std::string> code = std::nullopt, std::string args = "h") {
    FlowManager manager("A", kLease, 1'000, engine_.engine, journal_, clock_, elapsed_);
    auto handle = manager.enter("main", args, std::move(code), std::nullopt);
    EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error().message);
    return handle ? std::move(*handle) : nullptr;
  }
  // Runs the step coroutine to completion on the paused engine's runtime and returns its result.
  FlowStepResult step(FlowHandle& handle, Request request, Effect& effect,
                      std::optional<std::string> key = std::nullopt) {
    return engine_.runtime.block_on(
        handle.execute_step_with_idempotency_key(std::move(request), effect, std::move(key)));
  }
  // Reads the row at seq straight from sqlite, skipping injected faults; nullopt means no row, and
  // a read error throws through value().
  std::optional<KeyedStep> at(uint64_t seq, std::string_view flow = "main#h#") {
    return sqlite_->step_at(flow, seq).value();
  }
  std::vector<KeyedStep> steps(std::string_view flow = "main#h#") { return sqlite_->steps_for_flow(flow).value(); }
  // The on_nondeterminism mode decides what a step that differs from the journal gets: "fail",
  // "warn" or "branch".
  void set_mode(std::string_view mode) {
    engine_.configure_ok(Json::object({{"flows", Json::object({{"on_nondeterminism", mode}})}}));
  }

  TempDir dir_;
  std::shared_ptr<Journal> sqlite_;
  std::shared_ptr<FaultJournal> journal_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ManualElapsedClock> elapsed_;
  testing::PausedEngine engine_;  // holds no journal: the flow journals through its own
};

TEST_F(FlowStepTest, FirstRunRecordsEachStepAndTheNextRunSubstitutesThem) {
  ASSERT_EQ(engine_.engine->journal(), nullptr);
  auto handle = enter();
  std::vector<std::optional<KeyedStep>> seen;
  ScriptedEffect effect({ok_result(Json::object({{"n", 1}})), ok_result(Json(nullptr)), ok_result(Json("x"))});
  // The hook reads the journal while the effect runs, proving the running record is written first,
  // then moves the clock on 7 ms so the step ends 7 ms after it started.
  effect.on_attempt = [&](uint32_t) {
    seen.push_back(at(handle->seq()));
    clock_->set(clock_->now_ms() + 7);
  };
  const Request requests[] = {call("t", "a1"), call("t", "a2"), call("u", std::nullopt)};
  const std::optional<std::string> keys[] = {"key-1", std::nullopt, std::nullopt};
  std::vector<CallOutcome> first;
  for (int i = 0; i < 3; ++i) {
    // Steps start at 2'000, 2'100 and 2'200 ms; the first ends at 2'007.
    clock_->set(2'000 + 100 * i);
    auto result = step(*handle, requests[i], effect, keys[i]);
    EXPECT_FALSE(result.replayed);
    EXPECT_TRUE(result.outcome.is_ok());
    first.push_back(result.outcome);
  }
  // While it ran, each effect saw its running record (with the key when one was given).
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(seen[0]->step_key, "t#a1");
  // While running, the record has attempt 0 and stores the idempotency key as its payload; the
  // finished record has attempt 1 and the effect's value instead.
  EXPECT_EQ(seen[0]->step, (StepRecord{StepKind::effect, 0, StepOutcome::running,
                                       envelope(idempotency_key_payload("key-1")), std::nullopt, 2'000, std::nullopt}));
  // A step given no key has no payload while it runs.
  EXPECT_EQ(seen[1]->step.payload, std::nullopt);
  EXPECT_EQ(seen[2]->step_key, "u#-");

  const auto recorded = steps();
  ASSERT_EQ(recorded.size(), 4u);  // the marker and three steps
  EXPECT_EQ(recorded[1].step, (StepRecord{StepKind::effect, 1, StepOutcome::ok, envelope(Json::object({{"n", 1}})),
                                          std::nullopt, 2'000, 2'007}));
  EXPECT_EQ(recorded[2].step.payload, envelope(Json(nullptr)));
  EXPECT_EQ(recorded[3].step.payload, envelope(Json("x")));

  // The old handle is released before a new one opens the same flow.
  handle = nullptr;
  handle = enter();
  ForbiddenEffect forbidden;
  // The resumed run substitutes each recorded outcome; trace ids follow the step numbers,
  // "flow-main#h#-s1" for step 1.
  for (int i = 0; i < 3; ++i) {
    auto result = step(*handle, requests[i], forbidden);
    EXPECT_TRUE(result.replayed);
    EXPECT_EQ(result.outcome.trace_id, "flow-main#h#-s" + std::to_string(i + 1));
    EXPECT_EQ(result.outcome.result, "ok");
    EXPECT_EQ(result.outcome.payload, first[i].payload);
    EXPECT_EQ(result.outcome.attempts, 1u);
  }
  // Replay adds no rows.
  EXPECT_EQ(steps().size(), 4u);
}

// A failed step stores its error class and attempt count but no payload; replay rebuilds an E015
// error carrying the recorded class and attempts.
TEST_F(FlowStepTest, FailedStepIsReplayedAsItsClassAndAttempts) {
  auto handle = enter();
  ScriptedEffect effect({error_result(ErrorClass::http, "nope", 404)});
  auto live = step(*handle, call("t", "a"), effect);
  ASSERT_FALSE(live.outcome.is_ok());
  const auto record = at(1)->step;
  EXPECT_EQ(record.outcome, StepOutcome::error);
  EXPECT_EQ(record.error_class, ErrorClass::http);
  EXPECT_EQ(record.payload, std::nullopt);
  EXPECT_EQ(record.attempt, live.outcome.attempts);

  handle = nullptr;  // a flow is open in at most one live handle of the process
  handle = enter();
  ForbiddenEffect forbidden;
  auto replayed = step(*handle, call("t", "a"), forbidden);
  EXPECT_TRUE(replayed.replayed);
  ASSERT_TRUE(replayed.outcome.error);
  EXPECT_EQ(replayed.outcome.error->code, ErrorCode::E015);
  EXPECT_EQ(replayed.outcome.error->error_class, ErrorClass::http);
  EXPECT_EQ(replayed.outcome.error->message, "replayed failed step");
  EXPECT_EQ(replayed.outcome.attempts, live.outcome.attempts);
  EXPECT_EQ(replayed.outcome.payload, std::nullopt);
}

TEST_F(FlowStepTest, InterruptedStepRunsAgainWithItsFirstKey) {
  // Writes a running row under the first holder's fence, as if that holder stopped mid-step;
  // started_at is 5.
  const LeaseFence crashed = enter()->lease_fence();
  ASSERT_TRUE(testing::put_step(*sqlite_, "main#h#", 1, "t#a",
                                StepRecord{StepKind::effect, 0, StepOutcome::running,
                                           envelope(idempotency_key_payload("first")), std::nullopt, 5, std::nullopt},
                                crashed)
                  .has_value());
  auto handle = enter();
  // The key comes from the running record, so the rerun passes the key the first attempt used.
  const auto key = handle->recorded_idempotency_key("t#a");
  ASSERT_EQ(key, "first");
  std::optional<KeyedStep> seen;
  ScriptedEffect effect({ok_result(Json(1))});
  effect.on_attempt = [&](uint32_t) { seen = at(1); };
  auto result = step(*handle, call("t", "a"), effect, key);
  EXPECT_FALSE(result.replayed);
  EXPECT_EQ(effect.calls().size(), 1u);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->step.payload, envelope(idempotency_key_payload("first")));
  EXPECT_EQ(seen->step.started_at, 5);  // the first write's start is kept
  EXPECT_EQ(at(1)->step.outcome, StepOutcome::ok);
}

// Modes x (call step, value step): what the diverging step gives, where the
// live step lands and what stays untouched.
TEST_F(FlowStepTest, DivergenceResponses) {
  // Three modes times call and value steps with unchanged code, plus fail mode with changed code
  // for both. Each case gets its own args, so its own flow, e.g. "main#d0#".
  struct Case {
    const char* mode;
    bool code_changed;
    bool value_step;
  };
  std::vector<Case> cases;
  for (const char* mode : {"fail", "warn", "branch"}) {
    for (bool value : {false, true}) cases.push_back({mode, false, value});
  }
  cases.push_back({"fail", true, false});
  cases.push_back({"fail", true, true});

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.code_changed ? " changed" : "") + (c.value_step ? " value" : " call"));
    const std::string args = "d" + std::to_string(n++);
    const std::string flow = "main#" + args + "#";
    set_mode("fail");
    {
      // The first run journals t#a, t#b and t#c as steps 1 to 3 under code "c1".
      auto first = enter("c1", args);
      ScriptedEffect effect({ok_result(Json(1))});
      for (const char* a : {"a", "b", "c"}) step(*first, call("t", a), effect);
    }
    set_mode(c.mode);
    auto handle = enter(c.code_changed ? "c2" : "c1", args);
    const auto before = steps(flow);
    ASSERT_EQ(handle->code_changed(), c.code_changed);
    ForbiddenEffect forbidden;
    // Step 1 matches the journal; the next step asks for t#x where t#b was recorded, which is the
    // divergence at step 2.
    EXPECT_TRUE(step(*handle, call("t", "a"), forbidden).replayed);

    ScriptedEffect live({ok_result(Json("live"))});
    const std::string expected_text = "flow " + flow + " diverged at step 2: expected t#b, got t#x (VARN-E031)";
    // Only fail mode with unchanged code refuses; with changed code, fail mode departs like warn,
    // and the checks below expect the warn marker.
    const bool fails = std::string(c.mode) == "fail" && !c.code_changed;
    if (c.value_step) {
      // A live value step returns the bytes passed in, {1, 2}.
      auto value = handle->journal_random("t#x", JournalBytes{1, 2});
      if (fails) {
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error(), (VarnError{ErrorCode::E031, expected_text}));
      } else {
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, (JournalBytes{1, 2}));
      }
    } else {
      auto result = step(*handle, call("t", "x"), live);
      EXPECT_FALSE(result.replayed);
      if (fails) {
        ASSERT_TRUE(result.outcome.error);
        EXPECT_EQ(result.outcome.error->code, ErrorCode::E031);
        EXPECT_EQ(result.outcome.error->message, expected_text);
        EXPECT_EQ(result.outcome.attempts, 0u);
        EXPECT_EQ(result.outcome.trace_id, "flow-" + flow + "-s2");
        EXPECT_TRUE(live.calls().empty());
      } else {
        EXPECT_EQ(result.outcome.payload, Json("live"));
      }
    }

    const auto after = sqlite_->steps_for_flow(flow).value();
    // A refused divergence writes nothing and does not abandon replay, so step 3 still replays
    // t#c.
    if (fails) {
      EXPECT_EQ(after, before);
      EXPECT_FALSE(handle->replay_abandoned());
      // The next step is compared with the journal again.
      EXPECT_TRUE(step(*handle, call("t", "c"), forbidden).replayed);
      continue;
    }
    const bool branch = std::string(c.mode) == "branch";
    // Warn puts its marker at step 2 itself; branch puts it at 1'000'002, and the branch check
    // below shows the earlier rows keep their numbers.
    const uint64_t marker_seq = branch ? 1'000'002 : 2;
    auto marker = at(marker_seq, flow);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->step_key, branch ? "flow:branch:branch" : "flow:branch:warn");
    // The marker records the expected key, the mode and the observed key.
    EXPECT_EQ(marker->step.payload,
              envelope(Json::object({{"expected", "t#b"}, {"mode", branch ? "branch" : "warn"}, {"observed", "t#x"}})));
    auto landed = at(marker_seq + 1, flow);
    ASSERT_TRUE(landed);
    EXPECT_EQ(landed->step_key, "t#x");
    EXPECT_EQ(landed->step.kind, c.value_step ? StepKind::random : StepKind::effect);
    // The handle now stands at the live step, one past the marker.
    EXPECT_EQ(handle->seq(), marker_seq + 1);
    if (branch) {
      // The earlier run's records stay as they were.
      for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]);
    }
    // From now on every step runs live, at the next numbers.
    ScriptedEffect later({ok_result(Json(2))});
    // After a departure every step runs live: t#c lands at marker + 2.
    EXPECT_FALSE(step(*handle, call("t", "c"), later).replayed);
    EXPECT_EQ(later.calls().size(), 1u);
    EXPECT_EQ(at(marker_seq + 2, flow)->step_key, "t#c");
  }
}

TEST_F(FlowStepTest, ARunFollowsTheDepartureItsCodeMarkedAndDepartsAnewOnlyForAnotherCall) {
  for (const char* mode : {"warn", "branch"}) {
    SCOPED_TRACE(mode);
    const std::string args = std::string("f-") + mode;
    const std::string flow = "main#" + args + "#";
    const bool branch = std::string(mode) == "branch";
    const uint64_t marker_seq = branch ? 1'000'002 : 2;
    set_mode("fail");
    {
      auto first = enter("c1", args);
      ScriptedEffect effect({ok_result(Json(1))});
      for (const char* a : {"a", "b", "c"}) step(*first, call("t", a), effect);
    }
    set_mode(mode);
    {
      // This run's rows: t#a replayed, then t#x at marker + 1, the draw at marker + 2 and t#y at
      // marker + 3, all live.
      auto departing = enter("c2", args);  // departs at 2, records x, a random draw and y, is cut off
      ScriptedEffect effect({ok_result(Json("v2"))});
      step(*departing, call("t", "a"), effect);
      EXPECT_FALSE(step(*departing, call("t", "x"), effect).replayed);
      ASSERT_TRUE(departing->journal_random("draw", JournalBytes{7}).has_value());
      EXPECT_FALSE(step(*departing, call("t", "y"), effect).replayed);
      ASSERT_EQ(effect.calls().size(), 2u);
    }
    const auto recorded = steps(flow);
    {
      // The same code again: the marker is followed, nothing runs twice, and
      // nothing is marked again.
      auto again = enter("c2", args);
      ForbiddenEffect forbidden;
      EXPECT_TRUE(step(*again, call("t", "a"), forbidden).replayed);
      // With the same code the marker is followed: t#x replays its "v2" at marker + 1, and the
      // draw returns the recorded {7}, not the new {9}.
      auto x = step(*again, call("t", "x"), forbidden);
      EXPECT_TRUE(x.replayed);
      EXPECT_EQ(x.outcome.payload, Json("v2"));
      EXPECT_EQ(x.outcome.trace_id, "flow-" + flow + "-s" + std::to_string(marker_seq + 1));
      EXPECT_EQ(again->journal_random("draw", JournalBytes{9}).value(), JournalBytes{7});
      EXPECT_TRUE(step(*again, call("t", "y"), forbidden).replayed);
      EXPECT_FALSE(again->replay_abandoned());
      ScriptedEffect live({ok_result(Json("z"))});
      // Only a call past what was recorded runs live, at marker + 4.
      EXPECT_FALSE(step(*again, call("t", "z"), live).replayed);
      EXPECT_EQ(at(marker_seq + 4, flow)->step_key, "t#z");
      // Past the entry count at 0, the journal holds what the departing run
      // recorded, and the new step after it.
      auto after = steps(flow);
      // Drops the new t#z row and skips row 0, the entry count, which changes with each enter.
      after.pop_back();
      EXPECT_EQ(std::vector<KeyedStep>(after.begin() + 1, after.end()),
                std::vector<KeyedStep>(recorded.begin() + 1, recorded.end()));
    }
    // Another change calls something else there: its own departure, marked.
    auto other = enter("c3", args);
    ForbiddenEffect forbidden;
    EXPECT_TRUE(step(*other, call("t", "a"), forbidden).replayed);
    ScriptedEffect live({ok_result(Json("w"))});
    EXPECT_FALSE(step(*other, call("t", "w"), live).replayed);
    EXPECT_TRUE(other->replay_abandoned());
    EXPECT_EQ(at(marker_seq, flow)->step.payload,
              envelope(Json::object({{"expected", branch ? "t#b" : "flow:branch:warn"}, {"mode", mode},
                                     {"observed", "t#w"}})));
    EXPECT_EQ(at(marker_seq + 1, flow)->step_key, "t#w");
  }
}

// A completed flow serves its recorded steps only: t#a at 1 and the clock at 2 replay, t#b becomes
// step 3 and the draw step 4, each refused with E031 without running. Refusals still take a
// number, so seq ends at 4, and no row is written.
TEST_F(FlowStepTest, CompletedFlowServesOnlyWhatItRecorded) {
  {
    auto first = enter();
    ScriptedEffect effect({ok_result(Json(1))});
    step(*first, call("t", "a"), effect);
    ASSERT_EQ(first->journal_time("clock", 777).value(), 777);
    ASSERT_TRUE(first->complete(FlowStatus::completed).has_value());
  }
  const auto before = steps();
  auto handle = enter();
  ASSERT_TRUE(handle->replay_only());
  ForbiddenEffect forbidden;
  EXPECT_TRUE(step(*handle, call("t", "a"), forbidden).replayed);
  EXPECT_EQ(handle->journal_time("clock", 999).value(), 777);
  auto unrecorded = step(*handle, call("t", "b"), forbidden);
  EXPECT_FALSE(unrecorded.replayed);
  ASSERT_TRUE(unrecorded.outcome.error);
  EXPECT_EQ(unrecorded.outcome.error->code, ErrorCode::E031);
  EXPECT_EQ(unrecorded.outcome.error->message,
            "flow main#h# replay reached unrecorded step 3 (t#b); the completed flow's code changed (VARN-E031)");
  auto value = handle->journal_random("r", JournalBytes{9});
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(),
            (VarnError{ErrorCode::E031,
                       "flow main#h# replay reached unrecorded step 4 (r); the completed flow's code changed (VARN-E031)"}));
  EXPECT_EQ(handle->seq(), 4u);
  EXPECT_EQ(steps(), before);
}

TEST_F(FlowStepTest, LostLeaseRefusesTheLiveStepAndWritesNothing) {
  testing::CapturedLog log;
  auto handle = enter();
  // No renewal for a whole lease, and the renewal tried now fails too.
  elapsed_->advance(3600s);
  journal_->fail(JournalOp::acquire_lease);
  ForbiddenEffect forbidden;
  auto result = step(*handle, call("t", "a"), forbidden);
  ASSERT_TRUE(result.outcome.error);
  EXPECT_EQ(result.outcome.error->code, ErrorCode::E030);
  EXPECT_EQ(result.outcome.error->message,
            "flow main#h# lost its lease before step 1; another holder may be resuming it (VARN-E030). Refusing to "
            "run the effect to avoid double execution.");
  // A refused step has no attempts and writes no row; the warning names its number.
  EXPECT_EQ(result.outcome.attempts, 0u);
  EXPECT_EQ(result.outcome.trace_id, "flow-main#h#-s1");
  EXPECT_FALSE(at(1));
  auto warned = log.warnings("lease lost before live step; refusing to double-execute (VARN-E030)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("seq"), 1);
  // A value step to be recorded is refused the same way, writing nothing;
  // each refusal gives its number back.
  EXPECT_EQ(handle->seq(), 0u);
  for (int kind = 0; kind < 2; ++kind) {
    // Each refusal returns its number, so both value steps are refused as step 1 and seq stays 0.
    const uint64_t seq = 1;
    VarnError error;
    if (kind == 0) {
      auto time = handle->journal_time("clock", 5);
      ASSERT_FALSE(time.has_value());
      error = time.error();
    } else {
      auto bytes = handle->journal_random("rand", JournalBytes{1});
      ASSERT_FALSE(bytes.has_value());
      error = bytes.error();
    }
    EXPECT_EQ(error,
              (VarnError{ErrorCode::E030, fmt::format("flow main#h# lost its lease before step {}; another holder may "
                                                      "be resuming it (VARN-E030). Refusing to record the value to "
                                                      "avoid overwriting its record.",
                                                      seq)}));
    EXPECT_FALSE(at(seq)) << seq;
    EXPECT_EQ(handle->seq(), 0u);
  }
}

TEST_F(FlowStepTest, ALateHolderThatNobodyDisplacedRenewsAndGoesOn) {
  testing::CapturedLog log;
  auto handle = enter();
  // The lease expiry before the late renewal, to show it is renewed and not shortened.
  const int64_t expiry = sqlite_->get_flow("main#h#").value()->lease_expires.value();
  // The renewals came late by a whole lease; nobody took the flow meanwhile.
  elapsed_->advance(3600s);
  clock_->set(9'000);
  ScriptedEffect effect({ok_result(Json(1))});
  auto result = step(*handle, call("t", "a"), effect);
  EXPECT_TRUE(result.outcome.is_ok());
  EXPECT_EQ(effect.calls().size(), 1u);
  EXPECT_EQ(at(1)->step.outcome, StepOutcome::ok);
  EXPECT_GE(sqlite_->get_flow("main#h#").value()->lease_expires.value(), expiry);  // renewed
  EXPECT_TRUE(log.warnings("lease lost before live step; refusing to double-execute (VARN-E030)").empty());
  // Once another holder has taken it, the stale holder's renewal is refused.
  elapsed_->advance(3600s);
  testing::RawDb raw(dir_ / "journal.db");
  // Raising lease_generation in the database makes the handle's fence stale, as though another
  // holder had taken the flow.
  raw.exec("UPDATE flows SET lease_generation = lease_generation + 1 WHERE flow_id = 'main#h#'");
  ForbiddenEffect forbidden;
  auto refused = step(*handle, call("t", "b"), forbidden);
  ASSERT_TRUE(refused.outcome.error);
  EXPECT_EQ(refused.outcome.error->code, ErrorCode::E030);
  EXPECT_FALSE(at(2));
}

TEST_F(FlowStepTest, ValueStepsRecordAndReplay) {
  {
    auto first = enter();
    EXPECT_EQ(first->journal_time("clock", 1000).value(), 1000);
    // Random bytes are stored as given, not wrapped in an envelope, while a time is stored as an
    // enveloped integer.
    EXPECT_EQ(first->journal_random("rand", JournalBytes{0xc1, 0xff, 0x00}).value(), (JournalBytes{0xc1, 0xff, 0x00}));
    EXPECT_EQ(first->journal_time("neg", -42).value(), -42);
  }
  EXPECT_EQ(at(1)->step, (StepRecord{StepKind::time, 0, StepOutcome::ok, envelope(Json(1000)), std::nullopt, 1'000, 1'000}));
  EXPECT_EQ(at(2)->step.payload, (JournalBytes{0xc1, 0xff, 0x00}));
  EXPECT_EQ(at(2)->step.kind, StepKind::random);

  auto handle = enter();
  // Replay returns the recorded values and ignores the live ones passed now.
  EXPECT_EQ(handle->journal_time("clock", 2000).value(), 1000);
  EXPECT_EQ(handle->journal_random("rand", JournalBytes{1}).value(), (JournalBytes{0xc1, 0xff, 0x00}));
  EXPECT_EQ(handle->journal_time("neg", 7).value(), -42);
}

TEST_F(FlowStepTest, RecordedTimeThatIsNoSignedIntegerGivesTheLiveTime) {
  const LeaseFence crashed = enter()->lease_fence();
  // The first five records are not signed integers: a fraction, a value above INT64_MAX, a string,
  // no payload and unreadable bytes. The sixth, a bare 5, decodes through decode_payload's
  // bare-value path.
  const std::optional<JournalBytes> payloads[] = {
      envelope(Json(1.5)), envelope(Json(UINT64_MAX)), envelope(Json("1000")), std::nullopt, JournalBytes{0xc1},
      JournalBytes{0x05},  // a bare value: 5
  };
  uint64_t seq = 0;
  for (const auto& payload : payloads) {
    ASSERT_TRUE(testing::put_step(*sqlite_, "main#h#", ++seq, "clock",
                                  StepRecord{StepKind::time, 0, StepOutcome::ok, payload, std::nullopt, 1, 1}, crashed)
                    .has_value());
  }
  auto handle = enter();
  // All six rows share the key "clock", so each call consumes the next row: the first five give
  // the live 333, the sixth gives 5.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(handle->journal_time("clock", 333).value(), 333) << i;
  EXPECT_EQ(handle->journal_time("clock", 333).value(), 5);
}

// Only step keys are compared: a time recorded under "t#a" replays to the call t#a as its payload,
// 1000.
TEST_F(FlowStepTest, StepKindIsNotCompared) {
  {
    auto first = enter();
    EXPECT_EQ(first->journal_time("t#a", 1000).value(), 1000);
  }
  auto handle = enter();
  ForbiddenEffect forbidden;
  auto result = step(*handle, call("t", "a"), forbidden);
  EXPECT_TRUE(result.replayed);
  EXPECT_EQ(result.outcome.payload, Json(1000));
}

TEST_F(FlowStepTest, AStepWhoseRunningRecordFailsIsNotRun) {
  testing::CapturedLog log;
  auto handle = enter();
  // The injected failure hits the running record, so the effect never starts and the error says
  // the step was not run.
  journal_->fail(JournalOp::record_step, 1, 1);
  ForbiddenEffect forbidden;
  auto result = step(*handle, call("t", "a"), forbidden);
  ASSERT_TRUE(result.outcome.error);
  EXPECT_EQ(result.outcome.error->code, ErrorCode::E040);
  EXPECT_EQ(result.outcome.error->message,
            "flow main#h# could not journal step 1 before running it, so its effect was not run: journal storage "
            "error: injected failure (VARN-E040)");
  EXPECT_EQ(result.outcome.attempts, 0u);
  EXPECT_FALSE(result.replayed);
  auto refused = log.warnings("record_step failed; step not run");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(*refused[0].field("seq"), 1);
  EXPECT_FALSE(at(1));
  // It wrote nothing and ran nothing: the same call, made again, takes the
  // same number, and a resume replays it there.
  EXPECT_EQ(handle->seq(), 0u);
  ScriptedEffect effect({ok_result(Json(1))});
  EXPECT_TRUE(step(*handle, call("t", "a"), effect).outcome.is_ok());
  EXPECT_EQ(effect.calls().size(), 1u);
  EXPECT_EQ(at(1)->step_key, "t#a");
  handle = nullptr;
  auto resumed = enter();
  EXPECT_TRUE(step(*resumed, call("t", "a"), forbidden).replayed);
}

TEST_F(FlowStepTest, ATerminalRecordThatFailsReturnsTheOutcomeAndLeavesTheStepRunning) {
  testing::CapturedLog log;
  auto handle = enter();
  // The running record succeeds and the terminal one fails, so the outcome is returned and the row
  // stays running.
  journal_->fail(JournalOp::record_step, 2, 1);  // the terminal record
  ScriptedEffect effect({ok_result(Json(1))});
  auto result = step(*handle, call("t", "a"), effect, "key-1");
  EXPECT_TRUE(result.outcome.is_ok());
  EXPECT_EQ(effect.calls().size(), 1u);
  EXPECT_EQ(log.warnings("record_step failed; step not journaled").size(), 1u);
  EXPECT_EQ(at(1)->step.outcome, StepOutcome::running);  // a resume runs it again with its key
  // A value step that cannot be journaled gives its live value and a warning.
  journal_->fail(JournalOp::record_step, 1, 1);
  // A value step that cannot be journaled still returns its live value; nothing lands at step 2.
  EXPECT_EQ(handle->journal_random("r", JournalBytes{1}).value(), (JournalBytes{1}));
  EXPECT_EQ(log.warnings("record_step failed; step not journaled").size(), 2u);
  EXPECT_FALSE(at(2));
}

TEST_F(FlowStepTest, AStepWhoseRecordCannotBeReadIsNotRunAndKeepsItsNumber) {
  testing::CapturedLog log;
  auto handle = enter();
  testing::RawDb raw(dir_ / "journal.db");
  // Rows outside the value sets (a foreign writer) and a failing read alike:
  // whatever the journal holds there may be a finished step.
  raw.exec("INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, started_at) "
           "VALUES ('main#h#', 1, 't#a', 'effect', 1, 'error', NULL, 'Conn', 1)");
  const std::string contract = "journal column `steps.error_class` holds a value outside the schema contract: Conn";
  ForbiddenEffect forbidden;
  struct Case {
    std::function<void()> fault;
    std::string error;
    bool value_step;
  };
  // Each fault is tried on a call step and a value step; the value step uses the same key "t#a" so
  // both reach the unreadable row.
  const std::vector<Case> cases = {
      {[] {}, contract, false},
      {[] {}, contract, true},
      {[&] { journal_->fail(JournalOp::step_at, 1, 1); }, "journal storage error: injected failure", false},
      {[&] { journal_->fail(JournalOp::step_at, 1, 1); }, "journal storage error: injected failure", true},
  };
  const std::string message =
      "flow main#h# could not read the record of step 1, so the step was not run: {} (VARN-E040)";
  for (const Case& c : cases) {
    c.fault();
    if (c.value_step) {
      auto value = handle->journal_time("t#a", 55);
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error(), (VarnError{ErrorCode::E040, fmt::format(fmt::runtime(message), c.error)}));
    } else {
      auto result = step(*handle, call("t", "a"), forbidden);
      ASSERT_TRUE(result.outcome.error);
      EXPECT_EQ(result.outcome.error->code, ErrorCode::E040);
      EXPECT_EQ(result.outcome.error->message, fmt::format(fmt::runtime(message), c.error));
      EXPECT_EQ(result.outcome.attempts, 0u);
      EXPECT_EQ(result.outcome.trace_id, "flow-main#h#-s1");
    }
    // No refusal consumes a number: every case is step 1.
    EXPECT_EQ(handle->seq(), 0u);
  }
  auto warned = log.warnings("step_at failed; step not run");
  ASSERT_EQ(warned.size(), cases.size());
  EXPECT_EQ(*warned[0].field("error"), contract);
  EXPECT_EQ(*warned[0].field("seq"), 1);
  // The row stays as it was.
  EXPECT_EQ(raw.rows("SELECT error_class, attempt FROM steps WHERE seq = 1"), (std::vector<std::vector<std::string>>{{"Conn", "1"}}));
}

TEST_F(FlowStepTest, PayloadThatCannotBeStoredLeavesTheStepRunning) {
  testing::CapturedLog log;
  auto handle = enter();
  Json deep = Json(nullptr);
  // Wrapping null 1023 times gives 1023 nested arrays, too deep to encode, so the terminal record
  // cannot be written.
  for (int i = 0; i < 1023; ++i) deep = Json::array({deep});
  ScriptedEffect effect({ok_result(deep)});
  auto result = step(*handle, call("t", "a"), effect);
  ASSERT_TRUE(result.outcome.is_ok());
  // The caller still gets the full value, while the journal keeps the step running and a resume
  // runs it again.
  EXPECT_EQ(result.outcome.payload, deep);
  EXPECT_EQ(at(1)->step.outcome, StepOutcome::running);
  auto warned = log.warnings("record_step failed; step not journaled");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("error"), "depth limit exceeded");
  // A resume runs it again.
  handle = nullptr;  // a flow is open in at most one live handle of the process
  handle = enter();
  ScriptedEffect again({ok_result(Json(1))});
  EXPECT_FALSE(step(*handle, call("t", "a"), again).replayed);
  EXPECT_EQ(again.calls().size(), 1u);
}

TEST_F(FlowStepTest, StepCancelledMidEffectStaysRunningAndTheHandleGoesOn) {
  auto handle = enter();
  // hang_from 0 makes every attempt of this effect suspend and never finish.
  ScriptedEffect hanging({ok_result()}, ScriptedEffect::Mode::suspending);
  hanging.hang_from = 0;
  {
    // Two workers; the effect resumes on a worker, not on the thread that spawned it.
    SharedRuntime shared(2);
    // A suspending effect's step resumes on a worker and is journaled like any other.
    ScriptedEffect awaited({ok_result(Json("a"))}, ScriptedEffect::Mode::suspending, 5ms);
    auto done = shared.spawn(handle->execute_step(call("t", "first"), awaited)).join();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->outcome.payload, Json("a"));
    EXPECT_EQ(at(1)->step.payload, envelope(Json("a")));
    auto join = shared.spawn(handle->execute_step_with_idempotency_key(call("t", "a"), hanging, "k"));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (hanging.live_frames() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(hanging.live_frames(), 1);
    join.cancel();
    join.wait();
    EXPECT_TRUE(join.is_cancelled());
  }
  // With the runtime gone, cancellation has destroyed the effect's frame.
  EXPECT_EQ(hanging.live_frames(), 0);
  auto running = at(2);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->step.outcome, StepOutcome::running);
  // The cancelled step stays running at step 2 with its key, ready to rerun with it on resume.
  EXPECT_EQ(running->step.payload, envelope(idempotency_key_payload("k")));

  ScriptedEffect next({ok_result(Json(2))});
  // The same handle goes on: the next step takes number 3 and finishes.
  auto result = step(*handle, call("t", "b"), next);
  EXPECT_TRUE(result.outcome.is_ok());
  EXPECT_EQ(at(3)->step_key, "t#b");
  EXPECT_EQ(at(3)->step.outcome, StepOutcome::ok);
}

}  // namespace
}  // namespace varn
