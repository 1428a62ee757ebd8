// The journal's backend-independent pieces: stored texts, error texts, the
// seq and ttl conversions, wall-clock milliseconds, and the conversion of rows
// read back from a store into records with its contract errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "journal/journal.h"

namespace varn {
namespace {

// The largest value a signed 64-bit column can hold. Conversions that would go beyond it either
// saturate to this value or are refused.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Each enumeration is checked both ways: value to stored text and stored text back to value.
// Parsing accepts only the exact lower-case text and yields nullopt for anything else.
TEST(JournalEnumerations, StoredTextsRoundTripAndAreMatchedExactly) {
  const std::vector<std::pair<FlowStatus, std::string_view>> flows = {{FlowStatus::running, "running"},
                                                                      {FlowStatus::completed, "completed"},
                                                                      {FlowStatus::failed, "failed"},
                                                                      {FlowStatus::dead, "dead"}};
  for (const auto& [value, text] : flows) {
    EXPECT_EQ(flow_status_name(value), text);
    EXPECT_EQ(flow_status_from_name(text), value);
  }
  const std::vector<std::pair<StepKind, std::string_view>> kinds = {{StepKind::effect, "effect"},
                                                                    {StepKind::time, "time"},
                                                                    {StepKind::random, "random"},
                                                                    {StepKind::subprocess, "subprocess"},
                                                                    {StepKind::marker, "marker"}};
  for (const auto& [value, text] : kinds) {
    EXPECT_EQ(step_kind_name(value), text);
    EXPECT_EQ(step_kind_from_name(text), value);
  }
  const std::vector<std::pair<StepOutcome, std::string_view>> outcomes = {
      {StepOutcome::ok, "ok"}, {StepOutcome::error, "error"}, {StepOutcome::running, "running"}};
  for (const auto& [value, text] : outcomes) {
    EXPECT_EQ(step_outcome_name(value), text);
    EXPECT_EQ(step_outcome_from_name(text), value);
  }
  // Case changes, a space at either end, an empty string and a truncated name are all refused, so
  // parsing neither trims nor folds case.
  for (std::string_view wrong : {"Running", "RUNNING", " running", "running ", "", "runnin"}) {
    EXPECT_EQ(flow_status_from_name(wrong), std::nullopt) << wrong;
  }
  EXPECT_EQ(step_kind_from_name("Effect"), std::nullopt);
  EXPECT_EQ(step_outcome_from_name("OK"), std::nullopt);
}

// Each factory puts its own fixed prefix in front of the detail. A contract error also keeps the
// column and the offending value as separate fields, and its message shows the column in
// backticks.
TEST(JournalErrorTexts, EachKindHasItsText) {
  EXPECT_EQ(JournalError::storage("disk I/O error").message(), "journal storage error: disk I/O error");
  EXPECT_EQ(JournalError::worker_gone().message(), "journal connection worker thread is no longer running");
  EXPECT_EQ(JournalError::spawn("Resource temporarily unavailable").message(),
            "could not spawn a journal connection worker thread: Resource temporarily unavailable");
  const JournalError contract = JournalError::contract("steps.kind", "sleep");
  EXPECT_EQ(contract.message(), "journal column `steps.kind` holds a value outside the schema contract: sleep");
  EXPECT_EQ(contract.kind(), JournalError::Kind::Contract);
  EXPECT_EQ(contract.column(), "steps.kind");
  EXPECT_EQ(contract.detail(), "sleep");
}

// Sequence numbers are unsigned but stored in a signed column. The largest seq that fits, 2^63-1,
// is kept unchanged. Both 2^63 and the unsigned maximum are refused with a contract error on
// column "seq".
TEST(SeqToColumn, StoresUpToTheSignedMaximumAndRefusesAbove) {
  EXPECT_EQ(seq_to_column(0), 0);
  EXPECT_EQ(seq_to_column(9223372036854775807ull), kMax);
  for (uint64_t seq : {9223372036854775808ull, 18446744073709551615ull}) {
    auto refused = seq_to_column(seq);
    ASSERT_FALSE(refused.has_value()) << seq;
    // The error is compared as a whole, so kind, column and detail must all match. The detail is
    // the unsigned decimal text of the seq.
    EXPECT_EQ(refused.error(), JournalError::contract("seq", std::to_string(seq)));
  }
  // The column is named plainly as `seq`, with no table prefix.
  EXPECT_EQ(seq_to_column(9223372036854775808ull).error().message(),
            "journal column `seq` holds a value outside the schema contract: 9223372036854775808");
}

// The detail is printed as signed decimal. The int64 minimum, which has no positive counterpart,
// comes out with its minus sign intact.
TEST(ColumnRangeError, WritesTheSignedDecimalValue) {
  EXPECT_EQ(column_range_error("steps.attempt", -1).message(),
            "journal column `steps.attempt` holds a value outside the schema contract: -1");
  EXPECT_EQ(column_range_error("steps.attempt", std::numeric_limits<int64_t>::min()).detail(),
            "-9223372036854775808");
}

// The column name in the error is whatever the caller passes. Here that is "x.y", so the parser
// adds no column of its own.
TEST(ParseErrorClass, AcceptsTheFiveNamesExactlyAndNamesTheGivenColumn) {
  const std::vector<std::pair<std::string_view, ErrorClass>> cases = {{"conn", ErrorClass::conn},
                                                                      {"timeout", ErrorClass::timeout},
                                                                      {"http", ErrorClass::http},
                                                                      {"cancelled", ErrorClass::cancelled},
                                                                      {"other", ErrorClass::other}};
  for (const auto& [text, cls] : cases) EXPECT_EQ(parse_error_class("steps.error_class", text), cls);
  // The spelling "canceled" is refused as well, since only "cancelled" matches.
  for (std::string_view wrong : {"Conn", "TIMEOUT", "canceled", "", "other "}) {
    auto refused = parse_error_class("x.y", wrong);
    ASSERT_FALSE(refused.has_value()) << wrong;
    EXPECT_EQ(refused.error(), JournalError::contract("x.y", std::string(wrong)));
  }
}

// A row as a store would return it. The negative lease_expires and the null code_hash show that
// only the status text is checked; timestamps pass through unchanged.
FlowRow sample_flow_row() {
  return FlowRow{.flow_id = "py:m:main#h#",
                 .entrypoint = "py:m:main",
                 .args_hash = "h",
                 .code_hash = std::nullopt,
                 .status = "failed",
                 .lease_holder = "pid-7",
                 .lease_expires = -5,
                 .created_at = 11,
                 .updated_at = 12};
}

TEST(FlowRecordFromRow, PassesColumnsThroughAndChecksTheStatus) {
  auto record = flow_record_from_row(sample_flow_row());
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(*record, (FlowRecord{.flow_id = "py:m:main#h#",
                                 .entrypoint = "py:m:main",
                                 .args_hash = "h",
                                 .code_hash = std::nullopt,
                                 .status = FlowStatus::failed,
                                 .lease_holder = "pid-7",
                                 .lease_expires = -5,
                                 .created_at = 11,
                                 .updated_at = 12}));

  // Only the status case differs from the valid row. The refusal names `flows.status` and quotes
  // the text exactly as stored.
  FlowRow bad = sample_flow_row();
  bad.status = "Failed";
  auto refused = flow_record_from_row(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "journal column `flows.status` holds a value outside the schema contract: Failed");
}

// The attempt is 4294967295, the largest value accepted: the fault table below refuses 4294967296.
// The negative started_at passes through unchecked.
StepRow sample_step_row() {
  return StepRow{.kind = "effect",
                 .attempt = 4294967295,
                 .outcome = "error",
                 .payload = JournalBytes{0x81, 0x00},
                 .error_class = "http",
                 .started_at = -3,
                 .ended_at = 9};
}

TEST(StepRecordFromRow, ConvertsAValidRow) {
  auto record = step_record_from_row(sample_step_row());
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(*record, (StepRecord{.kind = StepKind::effect,
                                 .attempt = 4294967295u,
                                 .outcome = StepOutcome::error,
                                 .payload = JournalBytes{0x81, 0x00},
                                 .error_class = ErrorClass::http,
                                 .started_at = -3,
                                 .ended_at = 9}));

  // Clearing every optional column and setting attempt to 0, the lowest value accepted, still
  // converts. Each missing value stays nullopt.
  StepRow bare = sample_step_row();
  bare.error_class.reset();
  bare.payload.reset();
  bare.ended_at.reset();
  bare.attempt = 0;
  auto plain = step_record_from_row(bare);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->error_class, std::nullopt);
  EXPECT_EQ(plain->payload, std::nullopt);
  EXPECT_EQ(plain->ended_at, std::nullopt);
  EXPECT_EQ(plain->attempt, 0u);
}

// Several faults in one row: the first in the order error_class, kind,
// attempt, outcome is the one reported.
TEST(StepRecordFromRow, ReportsTheFirstFaultInCheckingOrder) {
  // Four input columns, plus the column and value the error is expected to name.
  struct Case {
    std::optional<std::string> error_class;
    std::string kind;
    int64_t attempt;
    std::string outcome;
    std::string column;
    std::string value;
  };
  // In each case the fault sits in the earliest checked column, while the later columns may be
  // wrong too. The first case has all four wrong, yet only error_class is reported. An empty
  // error_class is a fault rather than a missing value. A null error_class passes the first check,
  // so kind is checked next.
  const std::vector<Case> cases = {
      {"Conn", "bogus", -1, "bogus", "steps.error_class", "Conn"},
      {"", "effect", 1, "ok", "steps.error_class", ""},
      {std::nullopt, "Effect", -1, "bogus", "steps.kind", "Effect"},
      {"conn", "bogus", 1, "ok", "steps.kind", "bogus"},
      {"timeout", "time", -1, "bogus", "steps.attempt", "-1"},
      {std::nullopt, "random", 4294967296, "ok", "steps.attempt", "4294967296"},
      {std::nullopt, "marker", kMax, "ok", "steps.attempt", "9223372036854775807"},
      {std::nullopt, "subprocess", 1, "Ok", "steps.outcome", "Ok"},
      {"other", "marker", 2, "", "steps.outcome", ""},
  };
  // Starting from the valid sample means only the four overwritten columns can cause a fault.
  for (const Case& c : cases) {
    StepRow row = sample_step_row();
    row.error_class = c.error_class;
    row.kind = c.kind;
    row.attempt = c.attempt;
    row.outcome = c.outcome;
    auto refused = step_record_from_row(row);
    ASSERT_FALSE(refused.has_value()) << c.column << " " << c.value;
    EXPECT_EQ(refused.error(), JournalError::contract(c.column, c.value));
  }
}

// A TTL is converted to milliseconds by truncation. For example, {0, 1'999'999} gives 1. At the
// top, 9223372036854775 s plus 807 ms is exactly kMax, and 806.999999 ms gives kMax-1. One more
// millisecond, or one more second, saturates to kMax instead of wrapping.
TEST(TtlToMs, TruncatesAndSaturates) {
  struct Case {
    Ttl ttl;
    int64_t ms;
  };
  const std::vector<Case> cases = {
      {{0, 0}, 0},
      {{0, 999'999}, 0},
      {{0, 1'999'999}, 1},
      {{1, 999'999'999}, 1999},
      {{9223372036854775, 807'000'000}, kMax},
      {{9223372036854775, 806'999'999}, kMax - 1},
      {{9223372036854775, 808'000'000}, kMax},
      {{9223372036854776, 0}, kMax},
      {{std::numeric_limits<uint64_t>::max(), 999'999'999}, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ttl_to_ms(c.ttl), c.ms) << c.ttl.seconds << "s " << c.ttl.nanos << "ns";
  }
  // from_ms splits the milliseconds into whole seconds and the remainder as nanoseconds, so 1500
  // becomes {1, 500'000'000}.
  EXPECT_EQ(Ttl::from_ms(1500), (Ttl{1, 500'000'000}));
  EXPECT_EQ(ttl_to_ms(Ttl::from_ms(1500)), 1500);
  // kMax round-trips exactly. The unsigned maximum is also accepted by from_ms, but it clamps to
  // kMax when converted back.
  EXPECT_EQ(ttl_to_ms(Ttl::from_ms(9223372036854775807ull)), kMax);
  EXPECT_EQ(ttl_to_ms(Ttl::from_ms(std::numeric_limits<uint64_t>::max())), kMax);
}

// Adds a TTL to a start time. kMax-1 plus 1 lands exactly on kMax, while plus 2 or a huge TTL
// would overflow and stays at kMax.
TEST(SaturatingExpiry, StopsAtTheSignedMaximum) {
  EXPECT_EQ(saturating_expiry(1000, 500), 1500);
  EXPECT_EQ(saturating_expiry(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_expiry(kMax - 1, 2), kMax);
  EXPECT_EQ(saturating_expiry(1'700'000'000'000, kMax), kMax);
}

// Instants are truncated to milliseconds: 1'999'999 ns gives 1. Anything before the epoch, even by
// a single nanosecond, clamps to 0 rather than going negative.
TEST(EpochMs, DropsTheSubMillisecondPartAndClampsBothEnds) {
  using namespace std::chrono;
  const sys_time<nanoseconds> epoch{};
  EXPECT_EQ(epoch_ms_at(epoch), 0);
  EXPECT_EQ(epoch_ms_at(epoch - nanoseconds(1)), 0);
  EXPECT_EQ(epoch_ms_at(sys_seconds(sys_days(year(1969) / 7 / 20))), 0);
  EXPECT_EQ(epoch_ms_at(epoch + nanoseconds(1'999'999)), 1);
  const sys_seconds new_year(sys_days(year(2026) / 1 / 1));
  // Adding 7 ms and 999 µs to a whole-second instant gives a count ending in 007, because the
  // microseconds are dropped.
  EXPECT_EQ(epoch_ms_at(new_year + milliseconds(7) + microseconds(999)), 1767225600007);
  // The expected value is kMax nanoseconds truncated to milliseconds. This holds where
  // system_clock counts in nanoseconds.
  EXPECT_EQ(epoch_ms_at(system_clock::time_point::max()), 9223372036854);
  // Wider clocks than the system's: counts that do not fit saturate.
  EXPECT_EQ(epoch_ms_at(sys_seconds(seconds(kMax))), kMax);
  EXPECT_EQ(epoch_ms_at(sys_seconds(seconds(9223372036854775))), 9223372036854775000);
  EXPECT_EQ(epoch_ms_at(sys_seconds(seconds(9223372036854776))), kMax);
  // A tick finer than a nanosecond truncates as well: 2'500'000'000 ps is 2.5 ms, which gives 2.
  EXPECT_EQ(epoch_ms_at(time_point<system_clock, duration<int64_t, std::pico>>(
                duration<int64_t, std::pico>(2'500'000'000))),
            2);
}

// The chain before ≤ read ≤ plain ≤ after shows that SystemClock, called through a Clock
// reference, and the free now_ms both read the current wall clock on the same scale as
// epoch_ms_at.
TEST(SystemClock, ReadsTheWallClockInMilliseconds) {
  const int64_t before = epoch_ms_at(std::chrono::system_clock::now());
  const SystemClock clock;
  const Clock& shared = clock;
  const int64_t read = shared.now_ms();
  const int64_t plain = now_ms();
  const int64_t after = epoch_ms_at(std::chrono::system_clock::now());
  EXPECT_EQ(shared.debug_name(), "SystemClock");
  EXPECT_LE(before, read);
  EXPECT_LE(read, plain);
  EXPECT_LE(plain, after);
  // The lower bound checks that the unit is milliseconds. A count in seconds would be about a
  // thousand times smaller.
  EXPECT_GT(read, 1'700'000'000'000);
}

}  // namespace
}  // namespace varn
