// Entering a flow: begin or resume by the journal's state, the attempt
// marker and the cap, the lease, the refusals' exact texts, and that a
// failing journal call stops the entry with nothing written after it.
#include <gtest/gtest.h>

#include <thread>

#include "flow_test_support.h"

namespace varn {
namespace {

using testing::FaultJournal;
using testing::JournalOp;
using testing::ManualClock;
using testing::TempDir;

// Thirty seconds, long enough that no lease taken in these tests lapses on its own; the marker and
// flow rows are read back well inside it.
constexpr Ttl kLease = Ttl::from_ms(30'000);

// Each test gets a fresh journal file, so flow ids such as main#h1# start with no record, no
// marker and no lease.
class FlowEnterTest : public ::testing::Test {
 protected:
  // The FaultJournal wraps the same SQLite journal, so entries made through it count calls and can
  // have failures injected, while reads through sqlite_ bypass both. The manual clock stands at
  // 5'000, the value the attempt marker's timestamps carry below.
  FlowEnterTest()
      : sqlite_(testing::open_sqlite(dir_ / "journal.db")),
        journal_(std::make_shared<FaultJournal>(sqlite_)),
        clock_(std::make_shared<ManualClock>(5'000)) {}

  // The null fourth argument is where the step tests pass an engine; entering alone runs with none
  // here. Cap 3 means a fourth entry of one flow is refused.
  FlowManager manager(std::string holder = "pid-1", uint32_t cap = 3, Ttl lease = kLease) {
    return FlowManager(std::move(holder), lease, cap, nullptr, journal_, clock_);
  }
  // Each call builds a new manager, so repeated entries stand for separate entries of the same
  // holder text, not a reuse of one manager.
  std::expected<std::unique_ptr<FlowHandle>, VarnError> enter(std::optional<std::string> code = std::nullopt,
                                                              std::string holder = "pid-1") {
    // With no key the id is "main" and "h1" joined by '#' plus a trailing '#', the "main#h1#" the
    // helpers below default to.
    return manager(std::move(holder)).enter("main", "h1", std::move(code), std::nullopt);
  }
  // Reads go to sqlite_ directly so they neither move FaultJournal's call counts nor fail under an
  // injected get_flow fault.
  std::optional<FlowRecord> flow(std::string_view id = "main#h1#") { return sqlite_->get_flow(id).value(); }
  // The attempt marker always sits at seq 0, so step_at(id, 0) is the entry counter; an empty
  // optional means no entry got as far as writing it.
  std::optional<KeyedStep> marker(std::string_view id = "main#h1#") { return sqlite_->step_at(id, 0).value(); }

  // Declared before sqlite_ so it is built first: the constructor's initializers use dir_ to open
  // the journal file.
  TempDir dir_;
  std::shared_ptr<Journal> sqlite_;
  std::shared_ptr<FaultJournal> journal_;
  std::shared_ptr<ManualClock> clock_;
};

TEST_F(FlowEnterTest, FirstEntryLeasesRecordsMarkerOneAndStartsAtSeqZero) {
  auto handle = enter("c1");
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  const FlowHandle& h = **handle;
  EXPECT_EQ(h.flow_id(), "main#h1#");
  EXPECT_EQ(h.status_at_entry(), FlowStatus::running);
  EXPECT_EQ(h.seq(), 0u);
  EXPECT_FALSE(h.code_changed());
  EXPECT_FALSE(h.replay_only());
  EXPECT_FALSE(h.finished());
  EXPECT_TRUE(h.has_heartbeat());

  auto row = flow();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, FlowStatus::running);
  EXPECT_EQ(row->lease_holder, "pid-1");
  EXPECT_EQ(row->code_hash, "c1");
  auto m = marker();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->step_key, "flow:attempt");
  // Marker kind, attempt 1, outcome ok, no payload, and both timestamps from the manual clock's
  // 5'000.
  EXPECT_EQ(m->step, (StepRecord{StepKind::marker, 1, StepOutcome::ok, std::nullopt, std::nullopt, 5'000, 5'000}));
}

// Each entry raises the seq-0 marker by one: entries 1, 2 and 3 leave attempt 1, 2, 3; the fourth
// finds 3 == cap and is refused.
TEST_F(FlowEnterTest, EntriesCountUpToTheCapThenTheFlowIsDead) {
  for (uint32_t attempt = 1; attempt <= 3; ++attempt) {
    auto handle = enter();
    ASSERT_TRUE(handle.has_value()) << attempt << ": " << handle.error().message;
    EXPECT_EQ(marker()->step.attempt, attempt);
  }
  auto fourth = enter();
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(fourth.error(),
            (VarnError{ErrorCode::E032, "flow main#h1# exceeded its 3 attempt cap; marked dead (VARN-E032)"}));
  // The over-cap entry writes the dead status but leaves the marker at 3, so the count never
  // passes the cap.
  EXPECT_EQ(flow()->status, FlowStatus::dead);
  EXPECT_EQ(marker()->step.attempt, 3u);

  auto fifth = enter();
  ASSERT_FALSE(fifth.has_value());
  // A dead flow is refused by its status, with a different text from the one that first marked it
  // dead.
  EXPECT_EQ(fifth.error(), (VarnError{ErrorCode::E032, "flow main#h1# is dead; refusing to resume (VARN-E032)"}));
}

// The handle from the first entry is dropped at once but its lease stays in the journal, which the
// check at the leased() call confirms. pid-2 then gets E032, not E030, and the flow is marked dead
// although another holder leases it.
TEST_F(FlowEnterTest, CapIsJudgedBeforeTheLeaseSoALeasedFlowIsMarkedDeadToo) {
  ASSERT_TRUE(enter().has_value());
  testing::RawDb(dir_ / "journal.db").exec("UPDATE steps SET attempt = 3 WHERE flow_id = 'main#h1#' AND seq = 0");
  ASSERT_FALSE(testing::leased(*sqlite_, "main#h1#", "other", kLease));  // pid-1 holds it
  auto refused = enter("c", "pid-2");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::E032);
  EXPECT_EQ(flow()->status, FlowStatus::dead);
}

// The faults on every writing call mean any write or lease attempt would make an entry fail; five
// successes show a completed flow is entered without any.
TEST_F(FlowEnterTest, CompletedFlowIsReplayOnlyAndNeverWritten) {
  ASSERT_TRUE(enter().has_value());
  ASSERT_TRUE(sqlite_->complete_flow("main#h1#", FlowStatus::completed).has_value());
  const auto before = flow();
  const uint64_t writes = journal_->calls(JournalOp::record_step);
  const uint64_t leases = journal_->calls(JournalOp::acquire_lease);
  for (int i = 0; i < 5; ++i) {
    // clear drops the injected faults but, as the count comparison after the loop requires, keeps
    // the call counts.
    journal_->clear();
    journal_->fail(JournalOp::record_step);
    journal_->fail(JournalOp::acquire_lease);
    journal_->fail(JournalOp::complete_flow);
    auto handle = enter();
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
    EXPECT_EQ((*handle)->status_at_entry(), FlowStatus::completed);
    EXPECT_TRUE((*handle)->replay_only());
    EXPECT_TRUE((*handle)->finished());
    EXPECT_FALSE((*handle)->has_heartbeat());
  }
  EXPECT_EQ(flow(), before);
  EXPECT_EQ(marker()->step.attempt, 1u);
  EXPECT_EQ(journal_->calls(JournalOp::record_step), writes);
  EXPECT_EQ(journal_->calls(JournalOp::acquire_lease), leases);
}

// The failed status is read at entry, reported by the handle, and then overwritten with running
// under a new lease and a second attempt.
TEST_F(FlowEnterTest, FailedFlowIsResetToRunningAndReportsFailedAtEntry) {
  ASSERT_TRUE(enter().has_value());
  ASSERT_TRUE(sqlite_->complete_flow("main#h1#", FlowStatus::failed).has_value());
  auto handle = enter();
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  EXPECT_EQ((*handle)->status_at_entry(), FlowStatus::failed);
  EXPECT_EQ(flow()->status, FlowStatus::running);
  EXPECT_EQ(flow()->lease_holder, "pid-1");
  EXPECT_EQ(marker()->step.attempt, 2u);
}

// begin_flow creates the record without a marker, and leased() gives pid-2 a 300 ms lease
// directly, so no handle of this process holds it.
TEST_F(FlowEnterTest, LeaseHeldByAnotherHolderRefusesUntilItLapses) {
  ASSERT_TRUE(journal_->begin_flow(NewFlow{"main#h1#", "main", "h1", std::nullopt}).has_value());
  ASSERT_TRUE(testing::leased(*sqlite_, "main#h1#", "pid-2", Ttl::from_ms(300)));

  const VarnError leased_elsewhere{ErrorCode::E030,
                                   "flow main#h1# is leased by another holder; not resuming (VARN-E030)"};
  auto refused = enter();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), leased_elsewhere);
  EXPECT_FALSE(marker().has_value());
  // The same holder text is refused too: no handle of this process left
  // that lease behind, so it may belong to a live entry.
  auto same_text = manager("pid-2").enter("main", "h1", std::nullopt, std::nullopt);
  ASSERT_FALSE(same_text.has_value());
  EXPECT_EQ(same_text.error(), leased_elsewhere);
  EXPECT_FALSE(marker().has_value());

  // Retries until pid-2's 300 ms lease lapses; the refused tries before that wrote nothing, so the
  // first successful entry is still attempt 1.
  std::optional<std::unique_ptr<FlowHandle>> after;
  ASSERT_TRUE(testing::eventually([&] {
    auto entered = enter();
    if (entered) after = std::move(*entered);
    return after.has_value();
  }));
  EXPECT_EQ(flow()->lease_holder, "pid-1");
  EXPECT_EQ(marker()->step.attempt, 1u);
}

TEST_F(FlowEnterTest, AFlowIsOpenInOneLiveHandleOfAHolderAtATime) {
  // The journal grants one holder's lease to every handle of that holder:
  // the second live handle is refused before anything is written.
  auto first = enter();
  ASSERT_TRUE(first.has_value());
  // Counted after the first entry so the refusal below can be shown to make no lease call at all.
  const uint64_t leases = journal_->calls(JournalOp::acquire_lease);
  auto second = enter();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), (VarnError{ErrorCode::E030, "flow main#h1# is open in another handle of this process; "
                                                        "not resuming (VARN-E030)"}));
  EXPECT_EQ(journal_->calls(JournalOp::acquire_lease), leases);
  EXPECT_EQ(marker()->step.attempt, 1u);

  // Another holder is the journal's to refuse; the same id in another
  // database is another flow.
  auto other_holder = enter(std::nullopt, "pid-2");
  ASSERT_FALSE(other_holder.has_value());
  EXPECT_EQ(other_holder.error().message, "flow main#h1# is leased by another holder; not resuming (VARN-E030)");
  // Same holder text and same flow id, but another database file: the open-handle check does not
  // refuse it.
  auto other_db = FlowManager("pid-1", kLease, 3, nullptr, testing::open_sqlite(dir_ / "other.db"), clock_)
                      .enter("main", "h1", std::nullopt, std::nullopt);
  EXPECT_TRUE(other_db.has_value());

  // The handle an entry replaces does not count, and has lost the flow once
  // the entry succeeded; dropping it then frees nothing.
  auto replacement = manager().enter("main", "h1", std::nullopt, std::nullopt, (*first)->claim());
  ASSERT_TRUE(replacement.has_value()) << replacement.error().message;
  EXPECT_EQ(marker()->step.attempt, 2u);
  EXPECT_TRUE((*first)->lease_lost());
  EXPECT_FALSE((*replacement)->lease_lost());
  // first is the expected holding the unique_ptr; reset() destroys the replaced handle, which
  // still leaves the flow held by the replacement.
  first->reset();
  EXPECT_EQ(enter().error().code, ErrorCode::E030);

  // Dropped, the flow is free for a new handle of the holder.
  replacement->reset();
  auto resumed = enter();
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
  EXPECT_EQ(marker()->step.attempt, 3u);
}

// The replacement fails at its lease call, so the claimed handle keeps the flow: not lost, and a
// new entry still gets E030.
TEST_F(FlowEnterTest, ARefusedReplacementLeavesTheOpenHandleHolding) {
  auto open = enter();
  ASSERT_TRUE(open.has_value());
  journal_->fail(JournalOp::acquire_lease);
  auto failed = manager().enter("main", "h1", std::nullopt, std::nullopt, (*open)->claim());
  ASSERT_FALSE(failed.has_value());
  journal_->clear();
  EXPECT_FALSE((*open)->lease_lost());
  EXPECT_EQ(enter().error().code, ErrorCode::E030);
}

// Only "a" stored against "b" given counts as changed; a hash missing on either side never does.
TEST_F(FlowEnterTest, CodeChangedOnlyWhenBothHashesArePresentAndDiffer) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> given;
    bool changed;
  };
  const Case cases[] = {
      {"a", "a", false}, {"a", "b", true}, {std::nullopt, "b", false}, {"a", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A distinct argument hash per case gives each case its own flow id, so the cases share no
    // record.
    const std::string args = "h" + std::to_string(n++);
    // Creating the record first with the stored hash makes the entry a resume, which is what
    // compares the hashes.
    ASSERT_TRUE(journal_->begin_flow(NewFlow{"main#" + args + "#", "main", args, c.stored}).has_value());
    auto handle = manager().enter("main", args, c.given, std::nullopt);
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ((*handle)->code_changed(), c.changed) << args;
    // The stored hash stays the first entry's.
    EXPECT_EQ(flow("main#" + args + "#")->code_hash, c.stored);
  }
}

// The parts are joined with '#' and never escaped, so different parts can produce one id:
// "a#b"+"c" and "a"+"b#c" both give "a#b#c#".
TEST_F(FlowEnterTest, FlowIdJoinsItsPartsUnescapedAndRefusesAnotherIdentitysFlow) {
  EXPECT_EQ(flow_id_for("a", "b", std::nullopt), "a#b#");
  EXPECT_EQ(flow_id_for("a", "b", "k"), "a#b#k");
  auto one = manager().enter("a#b", "c", std::nullopt, std::nullopt);
  ASSERT_TRUE(one.has_value());
  // Completing the first flow shows the identity check runs even where a completed flow would
  // otherwise be replayed without writes.
  ASSERT_TRUE((*one)->complete(FlowStatus::completed).has_value());
  // The same id from other parts: refused, before anything is written, even
  // for a completed flow whose records would otherwise be served.
  struct Case {
    std::string entrypoint, args_hash;
    std::optional<std::string> key;
  };
  // Two other splits of the same id: '#' moved from the entry point into the argument hash, or
  // into the key.
  for (const Case& c : {Case{"a", "b#c", std::nullopt}, Case{"a", "b", "c#"}}) {
    ASSERT_EQ(flow_id_for(c.entrypoint, c.args_hash, c.key), "a#b#c#");
    const uint64_t writes = journal_->calls(JournalOp::record_step);
    auto two = manager().enter(c.entrypoint, c.args_hash, std::nullopt, c.key);
    ASSERT_FALSE(two.has_value()) << c.entrypoint << " / " << c.args_hash;
    EXPECT_EQ(two.error().code, ErrorCode::E040);
    EXPECT_EQ(two.error().message,
              "flow id a#b#c# already belongs to entry point \"a#b\" with argument hash \"c\"; entry point \"" +
                  c.entrypoint + "\" with argument hash \"" + c.args_hash +
                  "\" cannot use it. Give the flow an explicit key, or keep \"#\" out of entry points and "
                  "argument hashes (VARN-E040)");
    // No record_step during the refusal, so the first flow's marker stays at attempt 1 and its
    // entry point stays "a#b".
    EXPECT_EQ(journal_->calls(JournalOp::record_step), writes);
  }
  EXPECT_EQ(marker("a#b#c#")->step.attempt, 1u);
  EXPECT_EQ(flow("a#b#c#")->entrypoint, "a#b");
}

// The cases follow the entry's call order, begin_flow, get_flow, step_at, complete_flow,
// acquire_lease, record_step; each lists calls that must not happen once its op fails, and all
// report E040 with the op's prefix before the journal's text.
TEST_F(FlowEnterTest, EachFailingJournalCallGivesItsTextAndStopsTheEntry) {
  struct Case {
    const char* name;
    FlowStatus prior;  // running: a fresh flow; failed/over-cap set up below
    bool over_cap;
    JournalOp op;
    // Which call of the op fails, counted from the fault being set; each case fails the first one.
    uint64_t nth;
    std::string text;
    std::vector<JournalOp> never_after;
  };
  // complete_flow is reached only in the two set-up cases: marking an over-cap flow dead, and
  // resetting a failed one to running.
  const Case cases[] = {
      {"begin", FlowStatus::running, false, JournalOp::begin_flow, 1, "begin_flow failed: journal storage error: injected failure",
       {JournalOp::get_flow, JournalOp::step_at, JournalOp::acquire_lease, JournalOp::record_step}},
      {"get", FlowStatus::running, false, JournalOp::get_flow, 1, "get_flow failed: journal storage error: injected failure",
       {JournalOp::step_at, JournalOp::acquire_lease, JournalOp::record_step}},
      {"attempt", FlowStatus::running, false, JournalOp::step_at, 1,
       "attempt lookup failed: journal storage error: injected failure",
       {JournalOp::complete_flow, JournalOp::acquire_lease, JournalOp::record_step}},
      {"dead", FlowStatus::running, true, JournalOp::complete_flow, 1,
       "mark-dead failed: journal storage error: injected failure", {JournalOp::acquire_lease, JournalOp::record_step}},
      {"reset", FlowStatus::failed, false, JournalOp::complete_flow, 1,
       "reset-to-running failed: journal storage error: injected failure",
       {JournalOp::acquire_lease, JournalOp::record_step}},
      {"lease", FlowStatus::running, false, JournalOp::acquire_lease, 1,
       "acquire_lease failed: journal storage error: injected failure", {JournalOp::record_step}},
      {"marker", FlowStatus::running, false, JournalOp::record_step, 1,
       "attempt-counter record failed: journal storage error: injected failure", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string args = "f" + std::to_string(n++);
    const std::string id = "main#" + args + "#";
    // Clears faults left from the previous case; each case also uses its own argument hash, so its
    // flow starts fresh.
    journal_->clear();
    // Set-up goes through sqlite_ so none of it counts as a call of the entry under test.
    ASSERT_TRUE(sqlite_->begin_flow(NewFlow{id, "main", args, std::nullopt}).has_value());
    if (c.over_cap) {
      // A marker already at attempt 3 makes this entry over the cap of 3, so it goes to the
      // mark-dead write.
      ASSERT_TRUE(testing::put_step(*sqlite_, id, 0, "flow:attempt",
                                    StepRecord{StepKind::marker, 3, StepOutcome::ok, {}, {}, 1, 1})
                      .has_value());
    }
    if (c.prior == FlowStatus::failed) {
      ASSERT_TRUE(sqlite_->complete_flow(id, FlowStatus::failed).has_value());
    }
    const auto before = sqlite_->steps_for_flow(id).value();
    // Snapshot of every op's call count, indexed by the enum's value, so never_after can be
    // checked against the counts before the entry.
    std::array<uint64_t, testing::kJournalOpCount> counts{};
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = journal_->calls(static_cast<JournalOp>(i));
    // Fails the case's op once, at its nth call; later calls of that op are not affected.
    journal_->fail(c.op, c.nth, 1);

    auto handle = manager().enter("main", args, std::nullopt, std::nullopt);
    ASSERT_FALSE(handle.has_value()) << c.name;
    EXPECT_EQ(handle.error(), (VarnError{ErrorCode::E040, c.text})) << c.name;
    for (JournalOp op : c.never_after) {
      EXPECT_EQ(journal_->calls(op), counts[static_cast<std::size_t>(op)]) << c.name << " op " << int(op);
    }
    // Even when the lease was taken and only the marker write failed, the step rows are exactly as
    // before.
    EXPECT_EQ(sqlite_->steps_for_flow(id).value(), before) << c.name;
    if (c.op == JournalOp::record_step) {
      // The lease taken before the marker write is left to lapse.
      EXPECT_EQ(flow(id)->lease_holder, "pid-1");
    }
  }
}

}  // namespace
}  // namespace varn
