// The lease as the holder sees it: the renewal interval, the monitor's
// verdict on an injected clock of real elapsed time, the heartbeat thread's
// renewals, failures and prompt stop, teardown, completion (never over a
// holder that took the flow over) and the idempotency-key peek.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "flow_test_support.h"
#include "journal/journal_sqlite_support.h"
#include "flows/step_payload.h"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testing::FaultJournal;
using testing::JournalOp;
using testing::ManualClock;
using testing::ManualElapsedClock;
using testing::TempDir;

// Largest millisecond and second counts, used to test that interval and elapsed arithmetic neither
// overflows nor wraps.
constexpr uint64_t kU64Max = UINT64_MAX;

// The interval halves seconds and nanoseconds, carrying an odd second as 500'000'000 ns, and is
// never less than 1 ms. Example: 3500 ms is {3, 500'000'000}; 3 / 2 = 1 with a carried half
// second, plus 250'000'000, gives {1, 750'000'000}.
TEST(LeaseArithmeticTest, IntervalIsHalfTheLeaseAndAtLeastOneMillisecond) {
  struct Case {
    Ttl lease;
    Ttl interval;
  };
  // For kU64Max ms, the remainder of 615 ms halves to 307'500'000 ns and the odd second adds
  // 500'000'000. Zero and 2 ms both land on the 1 ms floor.
  const Case cases[] = {
      {Ttl{0, 0}, Ttl{0, 1'000'000}},
      {Ttl::from_ms(2), Ttl{0, 1'000'000}},
      {Ttl::from_ms(3), Ttl{0, 1'500'000}},
      {Ttl::from_ms(1000), Ttl{0, 500'000'000}},
      {Ttl::from_ms(3500), Ttl{1, 750'000'000}},
      {Ttl::from_ms(kU64Max), Ttl{kU64Max / 1000 / 2, 500'000'000 + 307'500'000}},
      {Ttl{kU64Max, 999'999'999}, Ttl{kU64Max / 2, 999'999'999}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heartbeat_interval(c.lease), c.interval) << c.lease.seconds << "s " << c.lease.nanos;
  }
}

// Elapsed at or past the lease counts as elapsed, so a zero lease has elapsed even at zero or
// negative time.
TEST(LeaseArithmeticTest, ElapsedComparesSecondsThenNanoseconds) {
  EXPECT_TRUE(lease_elapsed(0ns, Ttl{0, 0}));
  EXPECT_TRUE(lease_elapsed(-5ns, Ttl{0, 0}));
  EXPECT_FALSE(lease_elapsed(-5ns, Ttl{0, 1}));
  EXPECT_FALSE(lease_elapsed(1'499'999'999ns, Ttl{1, 500'000'000}));
  EXPECT_TRUE(lease_elapsed(1'500'000'000ns, Ttl{1, 500'000'000}));
  EXPECT_TRUE(lease_elapsed(2s, Ttl{1, 999'999'999}));
  // About 9.2e18 ns, roughly 9.2e9 s, against leases of about 1.8e16 s and more: not elapsed, so
  // no conversion wraps.
  EXPECT_FALSE(lease_elapsed(std::chrono::nanoseconds::max(), Ttl::from_ms(kU64Max)));
  EXPECT_FALSE(lease_elapsed(std::chrono::nanoseconds::max(), Ttl{kU64Max, 0}));
}

// Two clocks: clock_ stamps journal times, while elapsed_ is the monitor's clock of real elapsed
// time, advanced by hand.
class FlowLeaseTest : public ::testing::Test {
 protected:
  FlowLeaseTest()
      : sqlite_(testing::open_sqlite(dir_ / "journal.db")),
        journal_(std::make_shared<FaultJournal>(sqlite_)),
        clock_(std::make_shared<ManualClock>(5'000)),
        elapsed_(std::make_shared<ManualElapsedClock>()) {}

  // With injected false the monitor uses boot_clock(), real elapsed time, which the heartbeat
  // tests need. On failure the test is marked failed and nullptr is returned.
  std::unique_ptr<FlowHandle> enter(Ttl lease, std::string holder = "A", bool injected = true) {
    FlowManager manager(std::move(holder), lease, 3, nullptr, journal_, clock_,
                        injected ? std::shared_ptr<const ElapsedClock>(elapsed_) : boot_clock());
    auto handle = manager.enter("main", "h", std::nullopt, std::nullopt);
    EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error().message);
    return handle ? std::move(*handle) : nullptr;
  }
  // Both value() calls assume the read succeeds and the flow exists.
  FlowRecord flow() { return sqlite_->get_flow("main#h#").value().value(); }

  TempDir dir_;
  std::shared_ptr<Journal> sqlite_;
  std::shared_ptr<FaultJournal> journal_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ManualElapsedClock> elapsed_;
};

// The second entry, by the same holder after the first handle is dropped, leases the flow anew for
// an hour.
TEST_F(FlowLeaseTest, MonitorLosesTheLeaseAfterOneFullLeaseOfElapsedTime) {
  auto handle = enter(Ttl::from_ms(kU64Max));  // no renewal within the test
  ASSERT_TRUE(handle);
  handle = nullptr;
  handle = enter(Ttl{3600, 0});
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->lease_lost());
  elapsed_->advance(3600s - 1ns);
  EXPECT_FALSE(handle->lease_lost());
  // A flow clock far in the future changes nothing.
  clock_->set(INT64_MAX);
  EXPECT_FALSE(handle->lease_lost());
  // A whole lease: lost unless a renewal under the handle's lease goes
  // through now (nobody took the flow meanwhile).
  elapsed_->advance(1ns);
  // At a full lease the monitor tries one renewal. The fault fails the next acquire_lease, so the
  // first verdict is lost; the second verdict's renewal goes through and the lease is held again.
  journal_->fail(JournalOp::acquire_lease, 1, 1);
  EXPECT_TRUE(handle->lease_lost());
  EXPECT_FALSE(handle->lease_lost());
  // Another hour later, freeing the flow with the handle's fence and leasing it again under the
  // same holder text gives a new lease that the handle's fence does not match.
  elapsed_->advance(3600s);
  ASSERT_TRUE(sqlite_->complete_flow_held("main#h#", FlowStatus::running, handle->lease_fence()).value());  // freed
  ASSERT_TRUE(testing::leased(*sqlite_, "main#h#", "A", Ttl{3600, 0}));  // and taken anew, same holder text
  EXPECT_TRUE(handle->lease_lost());
}

// The separate manager with holder "A" stands for another handle of the same process.
TEST_F(FlowLeaseTest, ALostLeaseFreesTheFlowForAnotherHandleOfTheProcess) {
  FlowManager manager("A", Ttl{3600, 0}, 3, nullptr, journal_, clock_, elapsed_);
  auto first = enter(Ttl{3600, 0});
  ASSERT_TRUE(first);
  EXPECT_EQ(manager.enter("main", "h", std::nullopt, std::nullopt).error().code, ErrorCode::E030);

  // Named by the journal no more: a write the journal refuses frees the
  // flow while lost; held again once back, at the next lease test.
  testing::RawDb raw(dir_ / "journal.db");
  // With holder B in the journal, the handle's fenced write is refused, and the next entry meets
  // the journal's refusal rather than the open-handle one.
  raw.exec("UPDATE flows SET lease_holder = 'B' WHERE flow_id = 'main#h#'");
  EXPECT_EQ(first->journal_time("clock", 1).error().code, ErrorCode::E030);
  EXPECT_EQ(manager.enter("main", "h", std::nullopt, std::nullopt).error().message,
            "flow main#h# is leased by another holder; not resuming (VARN-E030)");
  // Named again, the handle's next lease test holds the flow, and entries are once more refused as
  // open in another handle.
  raw.exec("UPDATE flows SET lease_holder = 'A' WHERE flow_id = 'main#h#'");
  EXPECT_FALSE(first->lease_lost());
  EXPECT_EQ(manager.enter("main", "h", std::nullopt, std::nullopt).error().message,
            "flow main#h# is open in another handle of this process; not resuming (VARN-E030)");

  // A full lease without a renewal: another handle takes the flow, for good.
  elapsed_->advance(3600s);
  auto second = manager.enter("main", "h", std::nullopt, std::nullopt);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_TRUE(first->lease_lost());
  EXPECT_FALSE((*second)->lease_lost());
  first = nullptr;
  EXPECT_FALSE((*second)->lease_lost());

  // Completed, the flow is free at once.
  ASSERT_TRUE((*second)->complete(FlowStatus::failed).has_value());
  auto third = manager.enter("main", "h", std::nullopt, std::nullopt);
  ASSERT_TRUE(third.has_value()) << third.error().message;
  EXPECT_EQ((*third)->status_at_entry(), FlowStatus::failed);
}

// As with lease_elapsed(0ns, Ttl{0, 0}), no time at all is already a whole lease.
TEST_F(FlowLeaseTest, ZeroLeaseIsLostFromTheStart) {
  auto handle = enter(Ttl{0, 0});
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->lease_lost());
}

// The monitor's clock is read before the acquisition starts, so 10 s spent inside the call uses up
// the whole 10 s lease.
TEST_F(FlowLeaseTest, MonitorInstantIsTakenBeforeTheAcquisitionStarts) {
  // The acquisition itself takes a whole lease: the holder must not trust it.
  journal_->before(JournalOp::acquire_lease, 1, [&] { elapsed_->advance(10s); });
  // From the second acquire_lease on, renewals fail, so the monitor's one renewal try cannot
  // restore the lease.
  journal_->fail(JournalOp::acquire_lease, 2);  // and no renewal goes through
  auto handle = enter(Ttl{10, 0});
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->lease_lost());
}

// Unleasing the flow and leasing it to B both go through sqlite_, so total_calls counts only the
// handle's own calls.
TEST_F(FlowLeaseTest, TheLeaseTestMakesNoJournalRoundTripWhileTheLeaseIsFresh) {
  // Whether the journal names another holder (or none) is the fenced
  // writes' to find out; the lease test reads nothing.
  auto handle = enter(Ttl{3600, 0});
  ASSERT_TRUE(handle);
  const uint64_t calls = journal_->total_calls();
  ASSERT_TRUE(sqlite_->complete_flow_held("main#h#", FlowStatus::running, handle->lease_fence()).value());  // unleased
  EXPECT_FALSE(handle->lease_lost());
  ASSERT_TRUE(testing::leased(*sqlite_, "main#h#", "B", Ttl{3600, 0}));
  EXPECT_FALSE(handle->lease_lost());
  EXPECT_EQ(journal_->total_calls(), calls);
  // The write of a value step is refused all the same, and writes nothing.
  EXPECT_EQ(handle->journal_time("clock", 1).error().code, ErrorCode::E030);
  EXPECT_FALSE(sqlite_->step_at("main#h#", 1).value());
}

// A failing get_flow leaves the verdict to elapsed time: still held inside the hour, lost after it
// once the renewal fails.
TEST_F(FlowLeaseTest, UnreadableFlowLeavesTheVerdictToTheMonitor) {
  auto handle = enter(Ttl{3600, 0});
  ASSERT_TRUE(handle);
  journal_->fail(JournalOp::get_flow);
  EXPECT_FALSE(handle->lease_lost());
  elapsed_->advance(3600s);
  journal_->fail(JournalOp::acquire_lease);
  EXPECT_TRUE(handle->lease_lost());
}

// A 1000 ms lease gives a 500 ms interval; three acquire_lease calls are the entry's plus two
// heartbeat renewals.
TEST_F(FlowLeaseTest, HeartbeatRenewsTheLease) {
  auto handle = enter(Ttl::from_ms(1000), "A", /*injected=*/false);
  ASSERT_TRUE(handle);
  const int64_t first_expiry = flow().lease_expires.value();
  ASSERT_TRUE(testing::eventually([&] { return journal_->calls(JournalOp::acquire_lease) >= 3; }));
  EXPECT_GE(flow().lease_expires.value(), first_expiry + 500);
  EXPECT_FALSE(handle->lease_lost());
  EXPECT_FALSE(testing::leased(*sqlite_, "main#h#", "B", Ttl::from_ms(1000)));
}

// Call 1 is the entry's acquisition, so calls 2 and 3, the first two renewals of a 60 ms lease,
// fail; waiting for four calls lets a later renewal succeed.
TEST_F(FlowLeaseTest, FailingAndRefusedRenewalsWarnAndTheHeartbeatGoesOn) {
  testing::CapturedLog log;
  journal_->fail(JournalOp::acquire_lease, 2, 2);  // the first two renewals fail
  auto handle = enter(Ttl::from_ms(60), "A", false);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(testing::eventually([&] { return journal_->calls(JournalOp::acquire_lease) >= 4; }));
  auto failed = log.warnings("lease heartbeat renewal failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(*failed[0].field("flow"), "main#h#");
  EXPECT_EQ(*failed[0].field("error"), "journal storage error: injected failure");
  EXPECT_EQ(failed[0].target, "varnrun_core::flow");
  // A later renewal succeeded again.
  EXPECT_GT(flow().lease_expires.value(), 0);
  EXPECT_EQ(flow().lease_holder, "A");

  // Another holder takes the flow over once the lease lapses: refusals warn.
  journal_->fail(JournalOp::acquire_lease);
  ASSERT_TRUE(testing::eventually([&] { return testing::leased(*sqlite_, "main#h#", "B", Ttl{3600, 0}); }));
  journal_->clear();
  ASSERT_TRUE(testing::eventually(
      [&] { return !log.warnings("lease heartbeat: lease lost to another holder").empty(); }));
  auto lost = log.warnings("lease heartbeat: lease lost to another holder");
  EXPECT_EQ(*lost[0].field("flow"), "main#h#");
  EXPECT_TRUE(handle->lease_lost());
  EXPECT_EQ(flow().lease_holder, "B");
}

// The throw is at the second call only, the first renewal, so exactly one warning carries the
// exception's text and renewals continue past it.
TEST_F(FlowLeaseTest, AThrowingJournalDoesNotEndTheHeartbeat) {
  testing::CapturedLog log;
  journal_->before(JournalOp::acquire_lease, 2, [] { throw InternalError("journal connection mutex poisoned"); });
  auto handle = enter(Ttl::from_ms(20), "A", false);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(testing::eventually([&] { return journal_->calls(JournalOp::acquire_lease) >= 4; }));
  auto failed = log.warnings("lease heartbeat renewal failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].field("error"), "journal connection mutex poisoned");
}

// The two huge leases have intervals of many years, so no renewal runs; a zero lease's interval is
// clamped to 1 ms, so at most about one per millisecond. The 1 subtracted is the entry's own
// acquisition.
TEST_F(FlowLeaseTest, ExtremeLeasesNeitherSpinNorDelayTheStop) {
  for (const Ttl lease : {Ttl::from_ms(kU64Max), Ttl{kU64Max, 999'999'999}, Ttl::from_ms(0)}) {
    const uint64_t before = journal_->calls(JournalOp::acquire_lease);
    const auto entering = std::chrono::steady_clock::now();
    auto handle = enter(lease);
    ASSERT_TRUE(handle);
    std::this_thread::sleep_for(100ms);
    const uint64_t renewals = journal_->calls(JournalOp::acquire_lease) - before - 1;
    const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - entering);
    if (lease.seconds > 0) {
      EXPECT_EQ(renewals, 0u);
    } else {
      EXPECT_LE(renewals, static_cast<uint64_t>(lived.count()) + 20u);  // one per millisecond at most
    }
    const auto started = std::chrono::steady_clock::now();
    // Dropping the handle stops the heartbeat; the bound shows the stop does not wait out even the
    // huge intervals.
    handle = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // far below any of these intervals
  }
}

// Dropping an uncompleted handle writes nothing and logs one debug line; dropping a completed one
// adds no such line.
TEST_F(FlowLeaseTest, TeardownLeavesAnUncompletedFlowRunningAndSaysSo) {
  testing::CapturedLog log;
  auto handle = enter(Ttl{3600, 0});
  ASSERT_TRUE(handle);
  const auto before = flow();
  handle = nullptr;
  auto dropped = log.debugs("flow handle dropped uncompleted; left running for recovery");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(*dropped[0].field("flow"), "main#h#");
  EXPECT_EQ(flow(), before);

  handle = enter(Ttl{3600, 0});
  ASSERT_TRUE(handle->complete(FlowStatus::completed).has_value());
  EXPECT_TRUE(handle->finished());
  handle = nullptr;
  EXPECT_EQ(log.debugs("flow handle dropped uncompleted; left running for recovery").size(), 1u);
  EXPECT_EQ(flow().status, FlowStatus::completed);
  // Completion leaves no lease holder.
  EXPECT_EQ(flow().lease_holder, std::nullopt);
}

TEST_F(FlowLeaseTest, CompleteStampsTheStatusOrReportsTheJournalFailure) {
  auto handle = enter(Ttl{3600, 0});
  ASSERT_TRUE(handle->complete(FlowStatus::failed).has_value());
  EXPECT_EQ(flow().status, FlowStatus::failed);

  handle = enter(Ttl{3600, 0});
  // The failed complete_flow reports E040 and leaves the flow running under A, with the heartbeat
  // alive, so the same handle can complete it again.
  journal_->fail(JournalOp::complete_flow);
  auto failed = handle->complete(FlowStatus::completed);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            (VarnError{ErrorCode::E040, "complete_flow failed: journal storage error: injected failure"}));
  // Not written: the flow stays open on the handle, its lease kept alive,
  // for the program to complete it again.
  EXPECT_FALSE(handle->finished());
  EXPECT_TRUE(handle->has_heartbeat());
  EXPECT_FALSE(handle->lease_lost());
  EXPECT_EQ(flow().status, FlowStatus::running);
  EXPECT_EQ(flow().lease_holder, "A");
  journal_->clear();

  // An unreadable flow is completed as asked.
  journal_->fail(JournalOp::get_flow);
  ASSERT_TRUE(handle->complete(FlowStatus::completed).has_value());
  journal_->clear();
  EXPECT_EQ(flow().status, FlowStatus::completed);

  // A replay-only handle completes; the journal keeps the completed flow.
  handle = enter(Ttl{3600, 0});
  ASSERT_TRUE(handle->replay_only());
  ASSERT_TRUE(handle->complete(FlowStatus::failed).has_value());
  EXPECT_EQ(flow().status, FlowStatus::completed);
}

// With A's renewals failing, its 30 ms lease lapses and B leases the flow; both completion
// statuses are then refused with E030 and nothing written.
TEST_F(FlowLeaseTest, CompleteNeverStampsAFlowTakenOverByAnotherHolder) {
  auto a = enter(Ttl::from_ms(30), "A", false);
  ASSERT_TRUE(a);
  journal_->fail(JournalOp::acquire_lease);  // A's renewals fail
  ASSERT_TRUE(testing::eventually([&] { return testing::leased(*sqlite_, "main#h#", "B", Ttl{3600, 0}); }));
  const auto taken = flow();
  for (FlowStatus status : {FlowStatus::completed, FlowStatus::failed}) {
    auto refused = a->complete(status);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              (VarnError{ErrorCode::E030, "flow main#h# is leased by another holder; not completing (VARN-E030)"}));
  }
  EXPECT_EQ(flow(), taken);
  // A refused completion still leaves the handle finished.
  EXPECT_TRUE(a->finished());
}

TEST_F(FlowLeaseTest, CompleteIsOneWriteThatALeaseTakenOverJustBeforeItCannotPass) {
  // A reads the flow as its own, then loses it before its write lands: the
  // write itself must check the holder.
  auto a = enter(Ttl{3600, 0}, "A", false);
  ASSERT_TRUE(a);
  // Runs just before A's completion write: it frees the flow with A's fence and leases it to B, so
  // only the write's own holder check can refuse.
  journal_->before(JournalOp::complete_flow, 1, [&] {
    ASSERT_TRUE(sqlite_->complete_flow_held("main#h#", FlowStatus::running, a->lease_fence()).value());  // lapsed
    ASSERT_TRUE(testing::leased(*sqlite_, "main#h#", "B", Ttl{3600, 0}));
  });
  auto refused = a->complete(FlowStatus::completed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            (VarnError{ErrorCode::E030, "flow main#h# is leased by another holder; not completing (VARN-E030)"}));
  EXPECT_EQ(flow().status, FlowStatus::running);
  EXPECT_EQ(flow().lease_holder, "B");
}

// The peek reads only seq + 1 (seq is 0 here, so seq 1), and only a running record under the same
// step key whose payload carries an idempotency key.
TEST_F(FlowLeaseTest, IdempotencyKeyPeekReadsOnlyARunningRecordUnderTheKeyAtTheNextSeq) {
  auto handle = enter(Ttl{3600, 0});
  ASSERT_TRUE(handle);
  // Writes an effect step at the given seq with the handle's fence, optionally encoding a JSON
  // payload; each call replaces the record at seq 1.
  auto write = [&](uint64_t seq, std::string key, StepOutcome outcome, std::optional<Json> payload) {
    StepRecord r{StepKind::effect, 0, outcome, std::nullopt, std::nullopt, 1, std::nullopt};
    if (payload) r.payload = encode_step_payload(*payload).value();
    ASSERT_TRUE(testing::put_step(*sqlite_, "main#h#", seq, key, r, handle->lease_fence()).has_value());
  };
  EXPECT_EQ(handle->recorded_idempotency_key("t#a"), std::nullopt);  // nothing recorded
  write(1, "t#a", StepOutcome::running, idempotency_key_payload("key-1"));
  EXPECT_EQ(handle->recorded_idempotency_key("t#a"), "key-1");
  EXPECT_EQ(handle->recorded_idempotency_key("t#a"), "key-1");  // the counter does not move
  EXPECT_EQ(handle->seq(), 0u);
  EXPECT_EQ(handle->recorded_idempotency_key("t#b"), std::nullopt);

  // An ok outcome, a payload without the key, and no payload each give no key.
  write(1, "t#a", StepOutcome::ok, idempotency_key_payload("key-1"));
  EXPECT_EQ(handle->recorded_idempotency_key("t#a"), std::nullopt);
  write(1, "t#a", StepOutcome::running, Json::object({{"other", "x"}}));
  EXPECT_EQ(handle->recorded_idempotency_key("t#a"), std::nullopt);
  write(1, "t#a", StepOutcome::running, std::nullopt);
  EXPECT_EQ(handle->recorded_idempotency_key("t#a"), std::nullopt);
  write(1, "t#a", StepOutcome::running, idempotency_key_payload("key-2"));
  // A failing read also gives no key, not an error; once cleared the key-2 record is read.
  journal_->fail(JournalOp::step_at);
  EXPECT_EQ(handle->recorded_idempotency_key("t#a"), std::nullopt);
  journal_->clear();
  EXPECT_EQ(handle->recorded_idempotency_key("t#a"), "key-2");

  // After replay is abandoned the peek returns nothing, although a running record with a key is
  // still at seq 1.
  handle->abandon_replay("x", "y", NondeterminismResponse::warn, 1);
  EXPECT_EQ(handle->recorded_idempotency_key("t#a"), std::nullopt);
}

// Abandoning replay at seq 5 writes a marker there under warn, and at 1'000'005, 5 plus 1'000'000,
// under branch; the handle's seq then moves one past it.
TEST_F(FlowLeaseTest, DivergenceMarkersLandAtTheirSeqWithTheirPayload) {
  for (const auto mode : {NondeterminismResponse::warn, NondeterminismResponse::branch}) {
    testing::CapturedLog log;
    auto handle = enter(Ttl{3600, 0});
    ASSERT_TRUE(handle);
    handle->abandon_replay("t#old", "t#new", mode, 5);
    const bool branch = mode == NondeterminismResponse::branch;
    const uint64_t at = branch ? 1'000'005 : 5;
    EXPECT_EQ(handle->seq(), at + 1);
    EXPECT_TRUE(handle->replay_abandoned());
    auto marker = sqlite_->step_at("main#h#", at).value();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->step_key, branch ? "flow:branch:branch" : "flow:branch:warn");
    EXPECT_EQ(marker->step.kind, StepKind::marker);
    EXPECT_EQ(marker->step.outcome, StepOutcome::ok);
    EXPECT_EQ(marker->step.attempt, 0u);
    // Both timestamps come from the manual clock's 5'000; attempt is 0 rather than an entry count.
    EXPECT_EQ(marker->step.started_at, 5'000);
    EXPECT_EQ(marker->step.ended_at, 5'000);
    const Json expected = Json::object({{"expected", "t#old"}, {"mode", branch ? "branch" : "warn"}, {"observed", "t#new"}});
    EXPECT_EQ(marker->step.payload, encode_step_payload(expected).value());
    auto warned = log.warnings("flow nondeterminism; abandoning replay");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("seq"), 5);
    EXPECT_EQ(*warned[0].field("mode"), branch ? "branch" : "warn");
    EXPECT_EQ(*warned[0].field("expected"), "t#old");
    EXPECT_EQ(*warned[0].field("observed"), "t#new");
    // Every later lookup is live without a read.
    const uint64_t reads = journal_->calls(JournalOp::step_at);
    EXPECT_EQ(handle->lookup_step(7, "t#x").kind, StepLookup::Kind::live);
    EXPECT_EQ(journal_->calls(JournalOp::step_at), reads);
    ASSERT_TRUE(handle->complete(FlowStatus::failed).has_value());
  }
}

}  // namespace
}  // namespace varn
