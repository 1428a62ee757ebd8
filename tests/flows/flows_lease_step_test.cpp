// Two holders of one flow, each through its own connection to one journal
// file: renewals keep the lease through a long step, a holder whose renewals
// fail loses the flow to the other, and clock steps of every kind do (or do
// not) move the lease as they should.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "engine/engine_test_support.h"
#include "flow_test_support.h"
#include "journal/journal_sqlite_support.h"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testing::FaultJournal;
using testing::JournalOp;
using testing::ManualClock;
using testing::ok_result;
using testing::ScriptedEffect;
using testing::TempDir;

class TwoHolderTest : public ::testing::Test {
 protected:
  TwoHolderTest()
      : journal_a_(std::make_shared<FaultJournal>(testing::open_sqlite(dir_ / "journal.db"))),
        journal_b_(testing::open_sqlite(dir_ / "journal.db")),
        clock_(std::make_shared<ManualClock>(1'000)) {}

  std::expected<std::unique_ptr<FlowHandle>, VarnError> enter_a(Ttl lease, std::string args = "h") {
    return FlowManager("A", lease, 100, engine_.engine, journal_a_, clock_).enter("main", args, std::nullopt, std::nullopt);
  }
  std::expected<std::unique_ptr<FlowHandle>, VarnError> enter_b(Ttl lease, std::string args = "h") {
    return FlowManager("B", lease, 100, engine_.engine, journal_b_, clock_).enter("main", args, std::nullopt, std::nullopt);
  }
  FlowStepResult step(FlowHandle& handle, std::string args, Effect& effect) {
    Request request = testing::request_for("t");
    request.args_hash = std::move(args);
    return engine_.runtime.block_on(handle.execute_step(std::move(request), effect));
  }
  std::optional<KeyedStep> at(uint64_t seq) { return journal_b_->step_at("main#h#", seq).value(); }

  TempDir dir_;
  std::shared_ptr<FaultJournal> journal_a_;
  std::shared_ptr<Journal> journal_b_;
  std::shared_ptr<ManualClock> clock_;
  testing::PausedEngine engine_;
};

TEST_F(TwoHolderTest, RenewalsHoldTheLeaseThroughALongStep) {
  // Lease 500 ms, effect 1.5 s: only renewals keep B out.
  auto a = enter_a(Ttl::from_ms(500));
  ASSERT_TRUE(a.has_value());
  std::optional<VarnError> refused;
  ScriptedEffect slow({ok_result(Json(1))});
  slow.on_attempt = [&](uint32_t) {
    std::this_thread::sleep_for(1500ms);
    auto b = enter_b(Ttl::from_ms(500));
    if (!b) refused = b.error();
  };
  auto result = step(**a, "x", slow);
  EXPECT_TRUE(result.outcome.is_ok());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, ErrorCode::E030);
  EXPECT_EQ(at(1)->step.outcome, StepOutcome::ok);
  EXPECT_EQ(at(0)->step.attempt, 1u);
}

TEST_F(TwoHolderTest, AHolderWhoseRenewalsFailLosesTheFlowToTheOther) {
  auto a = enter_a(Ttl::from_ms(200));
  ASSERT_TRUE(a.has_value());
  journal_a_->fail(JournalOp::acquire_lease);
  std::expected<std::unique_ptr<FlowHandle>, VarnError> b = std::unexpected(VarnError{});
  ASSERT_TRUE(testing::eventually([&] {
    b = enter_b(Ttl{3600, 0});
    if (!b) {
      EXPECT_EQ(b.error().code, ErrorCode::E030);
    }
    return b.has_value();
  }));
  EXPECT_EQ(at(0)->step.attempt, 2u);

  const auto before = journal_b_->steps_for_flow("main#h#").value();
  ScriptedEffect effect({ok_result(Json(1))});
  auto result = step(**a, "x", effect);
  ASSERT_TRUE(result.outcome.error);
  EXPECT_EQ(result.outcome.error->code, ErrorCode::E030);
  EXPECT_TRUE(effect.calls().empty());
  EXPECT_EQ(journal_b_->steps_for_flow("main#h#").value(), before);

  auto completed = (*a)->complete(FlowStatus::completed);
  ASSERT_FALSE(completed.has_value());
  EXPECT_EQ(completed.error().code, ErrorCode::E030);
  EXPECT_EQ(journal_b_->get_flow("main#h#").value()->status, FlowStatus::running);
  EXPECT_EQ(journal_b_->get_flow("main#h#").value()->lease_holder, "B");

  // B's work goes on undisturbed.
  EXPECT_TRUE(step(**b, "x", effect).outcome.is_ok());
  EXPECT_TRUE((*b)->complete(FlowStatus::completed).has_value());
}

TEST_F(TwoHolderTest, FlowClockAndPausedRunTimeJumpsMoveNoLease) {
  // An hour's lease: a jump of ten hours on any clock but real elapsed time must not end it.
  auto a = enter_a(Ttl{3600, 0});
  ASSERT_TRUE(a.has_value());
  ScriptedEffect effect({ok_result(Json(1))});
  clock_->set(INT64_MAX - 10);  // a wall-clock jump far ahead: only timestamps move
  auto first = step(**a, "x", effect);
  EXPECT_TRUE(first.outcome.is_ok());
  EXPECT_EQ(at(1)->step.started_at, INT64_MAX - 10);
  clock_->set(-5);
  engine_.runtime.advance(std::chrono::hours(10));
  auto second = step(**a, "y", effect);
  EXPECT_TRUE(second.outcome.is_ok());
  EXPECT_EQ(at(2)->step.started_at, -5);
  EXPECT_FALSE(enter_b(Ttl{3600, 0}).has_value());
}

TEST_F(TwoHolderTest, LeaseExpiryEditedIntoThePastLetsTheOtherHolderIn) {
  auto a = enter_a(Ttl{3600, 0});
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(enter_b(Ttl{3600, 0}).has_value());
  testing::RawDb raw(dir_ / "journal.db");
  raw.exec("UPDATE flows SET lease_expires = 1 WHERE flow_id = 'main#h#'");
  auto b = enter_b(Ttl{3600, 0});
  ASSERT_TRUE(b.has_value());
  // A's lease test reads nothing from the journal: its `running` record is
  // refused by the write's own fence, before the effect runs.
  ScriptedEffect effect({ok_result(Json(1))});
  const uint64_t reads = journal_a_->calls(JournalOp::get_flow);
  auto refused = step(**a, "x", effect);
  ASSERT_TRUE(refused.outcome.error);
  EXPECT_EQ(refused.outcome.error->code, ErrorCode::E030);
  EXPECT_EQ(refused.outcome.error->message,
            "flow main#h# lost its lease before step 1; another holder may be resuming it (VARN-E030). "
            "Refusing to run the effect to avoid double execution.");
  EXPECT_EQ(refused.outcome.attempts, 0u);
  EXPECT_TRUE(effect.calls().empty());
  EXPECT_EQ(journal_a_->calls(JournalOp::get_flow), reads);
  EXPECT_FALSE(at(1));
  // B takes step 1, as if A had never tried it.
  EXPECT_TRUE(step(**b, "x", effect).outcome.is_ok());
  EXPECT_EQ(effect.calls().size(), 1u);
  EXPECT_EQ(at(1)->step.outcome, StepOutcome::ok);
}

TEST_F(TwoHolderTest, AStaleHolderWritesNoDivergenceMarkerIntoAFlowTakenOver) {
  // A's handle diverges from the record after B took the flow over: under
  // warn or branch the step must be refused before anything is written, or
  // A's marker would land among B's records.
  testing::RawDb raw(dir_ / "journal.db");
  for (const char* mode : {"warn", "branch"}) {
    SCOPED_TRACE(mode);
    const std::string flow = fmt::format("main#{}#", mode);
    engine_.configure_ok(Json::object({{"flows", Json::object({{"on_nondeterminism", mode}})}}));
    ScriptedEffect first({ok_result(Json(1))});
    {
      auto earlier = enter_a(Ttl{3600, 0}, mode);
      ASSERT_TRUE(earlier.has_value());
      ASSERT_TRUE(step(**earlier, "x", first).outcome.is_ok());
    }
    auto a = enter_a(Ttl{3600, 0}, mode);
    ASSERT_TRUE(a.has_value());
    raw.exec(fmt::format("UPDATE flows SET lease_expires = 1 WHERE flow_id = '{}'", flow));
    auto b = enter_b(Ttl{3600, 0}, mode);
    ASSERT_TRUE(b.has_value());
    const auto before = journal_b_->steps_for_flow(flow).value();

    testing::CapturedLog log;
    ScriptedEffect never({});
    auto refused = step(**a, "y", never);
    ASSERT_TRUE(refused.outcome.error);
    EXPECT_EQ(refused.outcome.error->code, ErrorCode::E030);
    EXPECT_EQ(refused.outcome.error->message,
              fmt::format("flow {} lost its lease before step 1; another holder may be resuming it (VARN-E030). "
                          "Refusing to run the effect to avoid double execution.",
                          flow));
    EXPECT_TRUE(never.calls().empty());
    EXPECT_EQ(journal_b_->steps_for_flow(flow).value(), before);
    EXPECT_FALSE(journal_b_->step_at(flow, 1'000'001).value());
    EXPECT_FALSE((*a)->replay_abandoned());
    EXPECT_TRUE(log.warnings("flow nondeterminism; abandoning replay").empty());
    EXPECT_EQ(log.warnings("lease lost before live step; refusing to double-execute (VARN-E030)").size(), 1u);
  }
}

}  // namespace
}  // namespace varn
