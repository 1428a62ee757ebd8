// The behaviours both journal backends share, run against each: a real
// SQLite file and, under scripts/with-postgres, a new PostgreSQL database per
// test with its own application_name. A second, plain connection plays the
// foreign reader or writer. Where the backends differ by design (the
// PostgreSQL server refuses a ttl whose expiry overflows, SQLite saturates
// it) the test says so.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "journal/postgres_journal.h"
#include "journal/sqlite_journal.h"
#include "journal_pg_support.h"
#include "journal_sqlite_support.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::error_of;
using testing::new_flow;
using testing::ok_step;
using testing::running_step;
using testing::TempDir;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

using Rows = std::vector<std::vector<std::string>>;

enum class Backend { sqlite, postgres };

// The other connection, whichever backend: SQL in the dialect both share.
struct RawStore {
  std::function<void(const std::string&)> exec;
  std::function<Rows(const std::string&)> rows;

  std::string value(const std::string& sql) {
    const Rows all = rows(sql);
    if (all.size() != 1 || all[0].size() != 1) {
      ADD_FAILURE() << sql << " gave " << all.size() << " rows";
      return "";
    }
    return all[0][0];
  }
  int64_t count(const std::string& sql) { return std::stoll(value(sql)); }
  // A boolean query: SQLite answers 1/0, PostgreSQL t/f.
  bool truth(const std::string& sql) {
    const std::string v = value(sql);
    return v == "1" || v == "t";
  }
};

class JournalOps : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::sqlite) {
      const auto path = dir_ / "journal.db";
      journal_ = testing::open_journal_or_fail(path);
      ASSERT_NE(journal_, nullptr);
      auto db = std::make_shared<testing::RawDb>(path);
      raw_.exec = [db](const std::string& sql) { db->exec(sql); };
      raw_.rows = [db](const std::string& sql) { return db->rows(sql); };
      return;
    }
    VARN_REQUIRE_POSTGRES(url);
    database_ = std::make_unique<testing::PgTestDatabase>(url);
    auto opened = PostgresJournal::open(database_->url("varn_ops"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    journal_ = std::move(*opened);
    auto db = std::make_shared<testing::RawPg>(database_->url());
    raw_.exec = [db](const std::string& sql) { db->exec(sql); };
    raw_.rows = [db](const std::string& sql) { return db->rows(sql); };
  }

  void TearDown() override {
    journal_.reset();
    raw_ = {};
    database_.reset();
  }

  bool sqlite() const { return GetParam() == Backend::sqlite; }
  // PostgreSQL rounds the server's clock to whole milliseconds, where the
  // process truncates: a server time may lie one millisecond past a process
  // time read just after it.
  int64_t clock_slack() const { return sqlite() ? 0 : 1; }

  FlowRecord flow(const std::string& flow_id) {
    auto got = journal_->get_flow(flow_id);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    if (!got || !*got) {
      ADD_FAILURE() << "no flow " << flow_id;
      return {};
    }
    return **got;
  }

  TempDir dir_;
  std::unique_ptr<testing::PgTestDatabase> database_;
  std::shared_ptr<Journal> journal_;
  RawStore raw_;
};

INSTANTIATE_TEST_SUITE_P(Backends, JournalOps, ::testing::Values(Backend::sqlite, Backend::postgres),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::sqlite ? std::string("Sqlite") : std::string("Postgres");
                         });

TEST_P(JournalOps, BeginFlowTwiceKeepsTheFirstRow) {
  const int64_t before = now_ms();
  EXPECT_EQ(journal_->begin_flow(new_flow("f")).value(), "f");
  const int64_t after = now_ms();
  const FlowRecord first = flow("f");
  EXPECT_EQ(first.status, FlowStatus::running);
  EXPECT_EQ(first.code_hash, "code");
  EXPECT_EQ(first.lease_holder, std::nullopt);
  EXPECT_EQ(first.lease_expires, std::nullopt);
  EXPECT_GE(first.created_at, before);
  EXPECT_LE(first.created_at, after + clock_slack());
  EXPECT_EQ(first.updated_at, first.created_at);

  ASSERT_TRUE(journal_->complete_flow("f", FlowStatus::failed).has_value());
  const FlowRecord failed = flow("f");
  NewFlow again{.flow_id = "f", .entrypoint = "other", .args_hash = "other", .code_hash = std::nullopt};
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(journal_->begin_flow(again).value(), "f");
  EXPECT_EQ(flow("f"), failed);

  NewFlow no_code{.flow_id = "g", .entrypoint = "", .args_hash = "", .code_hash = std::nullopt};
  EXPECT_EQ(journal_->begin_flow(no_code).value(), "g");
  EXPECT_EQ(flow("g").code_hash, std::nullopt);
  EXPECT_EQ(flow("g").entrypoint, "");
  // An empty text is stored as text, not NULL.
  EXPECT_TRUE(raw_.truth("SELECT entrypoint IS NOT NULL AND entrypoint = '' FROM flows WHERE flow_id = 'g'"));
}

TEST_P(JournalOps, RecordStepOverwritesAllButStartedAt) {
  ASSERT_TRUE(journal_->begin_flow(new_flow("f")).has_value());
  ASSERT_TRUE(testing::put_step(*journal_, "f", 3, "api#h1", running_step(100)).has_value());
  const StepRecord second{.kind = StepKind::marker,
                          .attempt = 4294967295u,
                          .outcome = StepOutcome::error,
                          .payload = JournalBytes{},
                          .error_class = ErrorClass::cancelled,
                          .started_at = 999,
                          .ended_at = 250};
  ASSERT_TRUE(testing::put_step(*journal_, "f", 3, "api#h2", second).has_value());

  StepRecord stored = second;
  stored.started_at = 100;
  EXPECT_EQ(journal_->step_at("f", 3).value(), (KeyedStep{"api#h2", stored}));
  EXPECT_EQ(journal_->step_matching("f", 3, "api#h2").value(), stored);
  EXPECT_EQ(journal_->step_matching("f", 3, "api#h1").value(), std::nullopt);
  EXPECT_EQ(journal_->step_at("f", 4).value(), std::nullopt);
  EXPECT_EQ(journal_->step_at("g", 3).value(), std::nullopt);
  // An empty payload is stored as an empty blob, not as NULL.
  EXPECT_TRUE(raw_.truth("SELECT payload IS NOT NULL AND length(payload) = 0 FROM steps"));
  EXPECT_EQ(raw_.rows("SELECT seq, attempt, error_class, ended_at FROM steps"),
            (Rows{{"3", "4294967295", "cancelled", "250"}}));

  // Back to running: the optional columns go back to NULL.
  ASSERT_TRUE(testing::put_step(*journal_, "f", 3, "", running_step(5)).has_value());
  EXPECT_EQ(journal_->step_at("f", 3).value(), (KeyedStep{"", running_step(100)}));
}

TEST_P(JournalOps, SeqAboveTheSignedMaximumIsRefusedBeforeTheStoreIsTouched) {
  ASSERT_TRUE(journal_->begin_flow(new_flow("f")).has_value());
  constexpr uint64_t kLast = 9223372036854775807ull;
  ASSERT_TRUE(testing::put_step(*journal_, "f", kLast, "k", running_step(1)).has_value());
  EXPECT_EQ(journal_->step_at("f", kLast).value()->step_key, "k");
  EXPECT_EQ(raw_.value("SELECT seq FROM steps"), "9223372036854775807");

  // Without a steps table every statement would fail; the refusal comes first.
  raw_.exec("DROP TABLE steps");
  const JournalError refused = JournalError::contract("seq", "9223372036854775808");
  EXPECT_EQ(error_of(testing::put_step(*journal_, "f", kLast + 1, "k", running_step(1))), refused);
  EXPECT_EQ(error_of(journal_->step_at("f", kLast + 1)), refused);
  EXPECT_EQ(error_of(journal_->step_matching("f", kLast + 1, "k")), refused);
  EXPECT_EQ(error_of(testing::put_step(*journal_, "f", kLast, "k", running_step(1))).kind(), JournalError::Kind::Storage);
}

TEST_P(JournalOps, StepOfAnUnknownFlowIsRefusedAsNotLeased) {
  auto refused = journal_->record_step_fenced("nobody", 1, "k", running_step(1), LeaseFence{"A", 0}, true);
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_EQ(*refused, FencedWrite::lease_lost);
  EXPECT_EQ(raw_.count("SELECT count(*) FROM steps"), 0);
}

TEST_P(JournalOps, CompleteFlowNeverChangesACompletedFlow) {
  ASSERT_TRUE(journal_->begin_flow(new_flow("f")).has_value());
  ASSERT_TRUE(testing::leased(*journal_, "f", "pid-1", Ttl::from_ms(60'000)));

  ASSERT_TRUE(journal_->complete_flow("f", FlowStatus::failed).has_value());
  FlowRecord failed = flow("f");
  EXPECT_EQ(failed.status, FlowStatus::failed);
  EXPECT_EQ(failed.lease_holder, std::nullopt);
  EXPECT_EQ(failed.lease_expires, std::nullopt);

  // A failed flow can be reset to running and finished; a reset applies to a
  // failed flow only, so one racing another entry's reset never clears the
  // lease that entry took meanwhile.
  ASSERT_TRUE(journal_->complete_flow("f", FlowStatus::running).has_value());
  EXPECT_EQ(flow("f").status, FlowStatus::running);
  ASSERT_TRUE(testing::leased(*journal_, "f", "pid-2", Ttl::from_ms(60'000)));
  const FlowRecord taken = flow("f");
  ASSERT_TRUE(journal_->complete_flow("f", FlowStatus::running).has_value());
  EXPECT_EQ(flow("f"), taken);
  ASSERT_TRUE(journal_->complete_flow("f", FlowStatus::completed).has_value());
  const FlowRecord completed = flow("f");

  raw_.exec("UPDATE flows SET lease_holder = 'ghost', lease_expires = 5, updated_at = 6 WHERE flow_id = 'f'");
  FlowRecord frozen = completed;
  frozen.lease_holder = "ghost";
  frozen.lease_expires = 5;
  frozen.updated_at = 6;
  for (FlowStatus status : {FlowStatus::running, FlowStatus::failed, FlowStatus::dead, FlowStatus::completed}) {
    ASSERT_TRUE(journal_->complete_flow("f", status).has_value());
    EXPECT_EQ(flow("f"), frozen);
  }
  EXPECT_TRUE(journal_->complete_flow("missing", FlowStatus::dead).has_value());
  EXPECT_EQ(journal_->get_flow("missing").value(), std::nullopt);
}

TEST_P(JournalOps, CompleteFlowHeldWritesOnlyForTheHolderOfRecord) {
  ASSERT_TRUE(journal_->begin_flow(new_flow("f")).has_value());
  auto unchanged = [&](const LeaseFence& fence) {
    const FlowRecord before = flow("f");
    for (FlowStatus status : {FlowStatus::completed, FlowStatus::failed}) {
      EXPECT_FALSE(journal_->complete_flow_held("f", status, fence).value()) << fence.holder << fence.generation;
      EXPECT_EQ(flow("f"), before) << fence.holder << fence.generation;
    }
  };
  auto take = [&](const char* holder, std::optional<int64_t> superseding = std::nullopt) {
    return LeaseFence{holder, journal_->take_lease("f", holder, Ttl::from_ms(60'000), superseding).value().value()};
  };
  // Running and unleased: nobody holds it to stamp it.
  unchanged({"A", 0});
  const LeaseFence stale = take("A");
  const LeaseFence a = take("A", stale.generation);  // every acquisition advances the generation
  EXPECT_EQ(a.generation, stale.generation + 1);
  // Another holder's lease, live or lapsed, or the holder's own earlier
  // acquisition: nothing changes.
  for (const char* expires : {"lease_expires", "1"}) {
    raw_.exec(std::string("UPDATE flows SET lease_expires = ") + expires + " WHERE flow_id = 'f'");
    unchanged({"B", a.generation});
    unchanged(stale);
  }
  // The holder of record, even past its expiry: stamped, lease cleared.
  EXPECT_TRUE(journal_->complete_flow_held("f", FlowStatus::failed, a).value());
  EXPECT_EQ(flow("f").status, FlowStatus::failed);
  EXPECT_EQ(flow("f").lease_holder, std::nullopt);
  // A status another entry decided stays: failed, or dead (marked over A's
  // live lease), for A as for anyone.
  unchanged(a);
  ASSERT_TRUE(journal_->complete_flow("f", FlowStatus::running).has_value());
  const LeaseFence again = take("A");
  ASSERT_TRUE(journal_->complete_flow("f", FlowStatus::dead).has_value());
  EXPECT_EQ(flow("f").status, FlowStatus::dead);
  unchanged(again);
  unchanged({"B", again.generation});
  // Completed, then missing. (A dead flow is never reset: revived by hand.)
  EXPECT_TRUE(journal_->complete_flow("f", FlowStatus::running).has_value());
  EXPECT_EQ(flow("f").status, FlowStatus::dead);
  raw_.exec("UPDATE flows SET status = 'running' WHERE flow_id = 'f'");
  const LeaseFence last = take("A");
  EXPECT_TRUE(journal_->complete_flow_held("f", FlowStatus::completed, last).value());
  EXPECT_EQ(flow("f").status, FlowStatus::completed);
  unchanged(last);
  EXPECT_FALSE(journal_->complete_flow_held("missing", FlowStatus::completed, last).value());
}

TEST_P(JournalOps, FencedStepWritesLandOnlyUnderTheCurrentLease) {
  ASSERT_TRUE(journal_->begin_flow(new_flow("f")).has_value());
  auto take = [&](const char* holder, std::optional<int64_t> superseding) {
    auto taken = journal_->take_lease("f", holder, Ttl::from_ms(60'000), superseding);
    EXPECT_TRUE(taken.has_value()) << taken.error().message();
    return LeaseFence{holder, taken.value().value()};
  };
  const LeaseFence first = take("A", std::nullopt);
  const LeaseFence current = take("A", first.generation);
  auto put = [&](const StepRecord& step) {
    ASSERT_EQ(journal_->record_step_fenced("f", 1, "k", step, current, true).value(), FencedWrite::written);
  };
  put(ok_step(10, {1}));
  const KeyedStep finished{"k", ok_step(10, {1})};
  struct Case {
    const char* what;
    LeaseFence fence;
    StepRecord step;
    bool replace_finished;
    FencedWrite expected;
  };
  const Case cases[] = {
      {"an earlier acquisition", first, ok_step(20, {2}), false, FencedWrite::lease_lost},
      {"another holder", {"B", current.generation}, ok_step(20, {2}), false, FencedWrite::lease_lost},
      {"running over finished", current, running_step(20), false, FencedWrite::finished_kept},
      {"running over finished, replay abandoned", current, running_step(20), true, FencedWrite::written},
      {"finished over finished", current, ok_step(30, {3}), false, FencedWrite::finished_kept},
      {"finished over finished, replay abandoned", current, ok_step(30, {3}), true, FencedWrite::written},
  };
  for (const Case& c : cases) {
    put(ok_step(10, {1}));
    const KeyedStep before = journal_->step_at("f", 1).value().value();
    auto written = journal_->record_step_fenced("f", 1, "k", c.step, c.fence, c.replace_finished);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, c.expected) << c.what;
    const KeyedStep after = journal_->step_at("f", 1).value().value();
    if (c.expected == FencedWrite::written) {
      EXPECT_EQ(after.step.outcome, c.step.outcome) << c.what;
    } else {
      EXPECT_EQ(after, before) << c.what;
    }
  }
  // Running over running (a step started again) and a new position: written.
  put(running_step(10));
  EXPECT_EQ(journal_->record_step_fenced("f", 1, "k", running_step(40), current, false).value(), FencedWrite::written);
  EXPECT_EQ(journal_->record_step_fenced("f", 2, "k", running_step(40), current, false).value(), FencedWrite::written);
  // A flow that is no longer running takes no write, from anyone.
  ASSERT_TRUE(journal_->complete_flow_held("f", FlowStatus::completed, current).value());
  EXPECT_EQ(journal_->record_step_fenced("f", 3, "k", ok_step(50, {5}), current, true).value(), FencedWrite::lease_lost);
  EXPECT_EQ(journal_->step_at("f", 3).value(), std::nullopt);

  // Renewals: only under the current fence, whether or not the lease expired.
  ASSERT_TRUE(journal_->begin_flow(new_flow("g")).has_value());
  const LeaseFence g{"A", journal_->take_lease("g", "A", Ttl::from_ms(60'000), std::nullopt).value().value()};
  raw_.exec("UPDATE flows SET lease_expires = 1 WHERE flow_id = 'g'");
  EXPECT_TRUE(journal_->renew_lease("g", g, Ttl::from_ms(60'000)).value());
  EXPECT_GT(*flow("g").lease_expires, 1);
  EXPECT_FALSE(journal_->renew_lease("g", {"A", g.generation + 1}, Ttl::from_ms(60'000)).value());
  EXPECT_FALSE(journal_->renew_lease("g", {"B", g.generation}, Ttl::from_ms(60'000)).value());
  EXPECT_TRUE(journal_->take_lease("g", "A", Ttl::from_ms(60'000), g.generation).value());  // a new acquisition
  EXPECT_FALSE(journal_->renew_lease("g", g, Ttl::from_ms(60'000)).value());
}

// A finished write handed the version its own `running` write left skips
// only the fence's locked re-read: a flow taken over or ended since the
// `running` write refuses it all the same, and a version that is not the
// row's reads the fence again.
TEST_P(JournalOps, AFinishedWriteOverItsOwnRunningRecordStillNeedsItsFence) {
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    bool wrong_version;
    FencedWrite expected;
  };
  const LeaseFence* holder = nullptr;
  std::string flow_id;
  const Case cases[] = {
      {"nothing happened", [] {}, false, FencedWrite::written},
      {"a version the row does not have", [] {}, true, FencedWrite::written},
      {"the row only locked and let go",
       [&] {
         if (!sqlite()) raw_.rows("SELECT seq FROM steps WHERE flow_id = '" + flow_id + "' FOR UPDATE");
       },
       false, FencedWrite::written},
      {"the lease taken over",
       [&] {
         raw_.exec("UPDATE flows SET lease_expires = 1 WHERE flow_id = '" + flow_id + "'");
         ASSERT_TRUE(journal_->take_lease(flow_id, "B", Ttl::from_ms(60'000), std::nullopt).value().has_value());
       },
       false, FencedWrite::lease_lost},
      {"the flow ended", [&] { ASSERT_TRUE(journal_->complete_flow_held(flow_id, FlowStatus::failed, *holder).value()); },
       false, FencedWrite::lease_lost},
  };
  int n = 0;
  for (const Case& c : cases) {
    flow_id = "f" + std::to_string(n++);
    ASSERT_TRUE(journal_->begin_flow(new_flow(flow_id)).has_value());
    const LeaseFence fence{"A", journal_->take_lease(flow_id, "A", Ttl::from_ms(60'000), std::nullopt).value().value()};
    holder = &fence;
    StepRowVersion version;
    ASSERT_EQ(journal_->record_step_fenced(flow_id, 1, "k", running_step(10), fence, false, &version).value(),
              FencedWrite::written);
    const std::string row_version = "SELECT xmin::text FROM steps WHERE flow_id = '" + flow_id + "'";
    EXPECT_EQ(version.written, sqlite() ? 0 : std::stoull(raw_.value(row_version))) << c.what;
    c.meanwhile();
    if (c.wrong_version) version.written += 1;
    auto written = journal_->record_step_fenced(flow_id, 1, "k", ok_step(20, {2}), fence, false, &version);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, c.expected) << c.what;
    const KeyedStep after = journal_->step_at(flow_id, 1).value().value();
    if (c.expected == FencedWrite::written) {
      EXPECT_EQ(after.step.outcome, StepOutcome::ok) << c.what;
      EXPECT_EQ(version.written, sqlite() ? 0 : std::stoull(raw_.value(row_version))) << c.what;
    } else {
      EXPECT_EQ(after.step.outcome, StepOutcome::running) << c.what;
    }
  }
}

TEST_P(JournalOps, LeaseGoesToASecondHolderOnlyOnceExpired) {
  ASSERT_TRUE(journal_->begin_flow(new_flow("f")).has_value());
  const int64_t before = now_ms();
  ASSERT_TRUE(testing::leased(*journal_, "f", "pid-A", Ttl::from_ms(60'000)));
  FlowRecord leased = flow("f");
  EXPECT_EQ(leased.lease_holder, "pid-A");
  EXPECT_GE(*leased.lease_expires, before + 60'000);
  EXPECT_LE(*leased.lease_expires, now_ms() + 60'000 + clock_slack());
  EXPECT_EQ(leased.updated_at, *leased.lease_expires - 60'000);

  EXPECT_FALSE(testing::leased(*journal_, "f", "pid-B", Ttl::from_ms(60'000)));
  EXPECT_EQ(flow("f").lease_holder, "pid-A");
  // The same holder text is refused too (two live entries of one process),
  // unless the acquisition names the generation it takes over.
  EXPECT_FALSE(testing::leased(*journal_, "f", "pid-A", Ttl::from_ms(60'000)));
  const int64_t generation = raw_.count("SELECT lease_generation FROM flows WHERE flow_id = 'f'");
  EXPECT_EQ(journal_->take_lease("f", "pid-A", Ttl::from_ms(60'000), generation - 1).value(), std::nullopt);
  EXPECT_EQ(journal_->take_lease("f", "pid-B", Ttl::from_ms(60'000), generation).value(), std::nullopt);
  EXPECT_EQ(journal_->take_lease("f", "pid-A", Ttl::from_ms(60'000), generation).value(), generation + 1);

  // A's lease ends shortly: B is refused while lease_expires is not earlier
  // than now, and served from the first millisecond after.
  const int64_t ends = now_ms() + 150;
  raw_.exec("UPDATE flows SET lease_expires = " + std::to_string(ends));
  EXPECT_FALSE(testing::leased(*journal_, "f", "pid-B", Ttl::from_ms(60'000)));
  while (now_ms() <= ends) std::this_thread::sleep_for(std::chrono::microseconds(200));
  EXPECT_TRUE(testing::leased(*journal_, "f", "pid-B", Ttl::from_ms(60'000)));
  EXPECT_EQ(flow("f").lease_holder, "pid-B");
  EXPECT_FALSE(testing::leased(*journal_, "f", "pid-A", Ttl::from_ms(60'000)));

  // A holder without an expiry leaves the lease free.
  raw_.exec("UPDATE flows SET lease_expires = NULL");
  EXPECT_TRUE(testing::leased(*journal_, "f", "pid-C", Ttl::from_ms(1)));
}

TEST_P(JournalOps, LeaseOnlyForRunningFlowsAndSaturatesItsExpiry) {
  EXPECT_FALSE(testing::leased(*journal_, "missing", "pid-1", Ttl::from_ms(1000)));
  for (FlowStatus status : {FlowStatus::completed, FlowStatus::failed, FlowStatus::dead}) {
    const std::string id(flow_status_name(status));
    ASSERT_TRUE(journal_->begin_flow(new_flow(id)).has_value());
    ASSERT_TRUE(testing::leased(*journal_, id, "pid-1", Ttl::from_ms(60'000)));
    ASSERT_TRUE(journal_->complete_flow(id, status).has_value());
    EXPECT_FALSE(testing::leased(*journal_, id, "pid-1", Ttl::from_ms(60'000))) << id;
  }
  // A ttl past the largest expiry: SQLite saturates it; the PostgreSQL
  // server refuses the overflowing sum and changes nothing.
  ASSERT_TRUE(journal_->begin_flow(new_flow("f")).has_value());
  const Ttl endless{std::numeric_limits<uint64_t>::max(), 0};
  if (sqlite()) {
    ASSERT_TRUE(testing::leased(*journal_, "f", "pid-1", endless));
    EXPECT_EQ(flow("f").lease_expires, kMax);
  } else {
    const FlowRecord before = flow("f");
    EXPECT_EQ(error_of(journal_->take_lease("f", "pid-1", endless, std::nullopt)).kind(), JournalError::Kind::Storage);
    EXPECT_EQ(flow("f"), before);
  }
}

TEST_P(JournalOps, RunningFlowsSplitsByLeaseInFlowIdOrder) {
  for (const char* id : {"e-expired", "a-free", "d-live", "c-done", "b-live"}) {
    ASSERT_TRUE(journal_->begin_flow(new_flow(id)).has_value());
  }
  ASSERT_TRUE(testing::leased(*journal_, "d-live", "p", Ttl::from_ms(60'000)));
  ASSERT_TRUE(testing::leased(*journal_, "b-live", "p", Ttl::from_ms(60'000)));
  ASSERT_TRUE(journal_->complete_flow("c-done", FlowStatus::failed).has_value());
  raw_.exec("UPDATE flows SET lease_holder = 'p', lease_expires = 1 WHERE flow_id = 'e-expired'");

  auto ids = [](const std::vector<FlowRecord>& flows) {
    std::vector<std::string> out;
    for (const auto& f : flows) out.push_back(f.flow_id);
    return out;
  };
  EXPECT_EQ(ids(journal_->running_flows(true).value()), (std::vector<std::string>{"a-free", "e-expired"}));
  EXPECT_EQ(ids(journal_->running_flows(false).value()), (std::vector<std::string>{"b-live", "d-live"}));
}

TEST_P(JournalOps, CacheServesUntilExpiryAndReplaces) {
  const JournalBytes first = {0x92, 0x01, 0x02};
  const JournalBytes second = {};
  ASSERT_TRUE(journal_->cache_put("api#h", first, Ttl::from_ms(60'000)).has_value());
  EXPECT_EQ(journal_->cache_get("api#h").value(), first);
  const Ttl endless{std::numeric_limits<uint64_t>::max(), 999'999'999};
  if (sqlite()) {
    ASSERT_TRUE(journal_->cache_put("api#h", second, endless).has_value());
    EXPECT_EQ(raw_.rows("SELECT typeof(value), expires_at FROM cache"), (Rows{{"blob", std::to_string(kMax)}}));
  } else {
    EXPECT_EQ(error_of(journal_->cache_put("api#h", second, endless)).kind(), JournalError::Kind::Storage);
    EXPECT_EQ(journal_->cache_get("api#h").value(), first);
    ASSERT_TRUE(journal_->cache_put("api#h", second, Ttl::from_ms(60'000)).has_value());
    EXPECT_TRUE(raw_.truth("SELECT value IS NOT NULL AND length(value) = 0 FROM cache"));
  }
  EXPECT_EQ(journal_->cache_get("api#h").value(), second);
  EXPECT_EQ(journal_->cache_get("other").value(), std::nullopt);

  // An entry whose expiry is not later than now reads as none and stays stored.
  raw_.exec("UPDATE cache SET expires_at = " + std::to_string(now_ms()));
  EXPECT_EQ(journal_->cache_get("api#h").value(), std::nullopt);
  EXPECT_EQ(raw_.count("SELECT count(*) FROM cache"), 1);
  raw_.exec("UPDATE cache SET expires_at = " + std::to_string(now_ms() + 60'000));
  EXPECT_EQ(journal_->cache_get("api#h").value(), second);
}

TEST_P(JournalOps, ListsComeInTheirOrder) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(journal_->begin_flow(new_flow(id, "py:app:main")).has_value());
  ASSERT_TRUE(journal_->begin_flow(new_flow("z", "py:app:other")).has_value());
  raw_.exec("UPDATE flows SET created_at = CASE flow_id WHEN 'a' THEN 30 WHEN 'b' THEN 10 ELSE 20 END");
  std::vector<std::string> ids;
  const auto flows = journal_->flows_by_entrypoint("py:app:main").value();
  for (const auto& f : flows) ids.push_back(f.flow_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_TRUE(journal_->flows_by_entrypoint("py:none").value().empty());

  for (uint64_t seq : {10u, 0u, 7u, 2u}) {
    ASSERT_TRUE(testing::put_step(*journal_, "a", seq, "k" + std::to_string(seq), ok_step(static_cast<int64_t>(seq), {1}))
                    .has_value());
  }
  ASSERT_TRUE(testing::put_step(*journal_, "b", 1, "other", running_step(1)).has_value());
  std::vector<std::string> keys;
  const auto steps = journal_->steps_for_flow("a").value();
  for (const auto& step : steps) {
    keys.push_back(step.step_key);
    EXPECT_EQ(step.step, ok_step(std::stoll(step.step_key.substr(1)), {1}));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"k0", "k2", "k7", "k10"}));
  EXPECT_TRUE(journal_->steps_for_flow("c").value().empty());
}

}  // namespace
}  // namespace varn
