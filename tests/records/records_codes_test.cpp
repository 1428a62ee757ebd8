// The text forms of codes, classes and breaker states are stored and shown
// outside the process; every row of each table must keep its place and text.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "records/call_outcome.h"
#include "records/error_code.h"

namespace varn {
namespace {

// Each row's position must equal the code's enum value. The texts skip numbers (E005 is followed
// by E010), but the enum values still run without gaps from 0 to 17.
TEST(ErrorCodeTest, EveryCodeHasItsTextInOrder) {
  const std::vector<std::pair<ErrorCode, std::string_view>> table = {
      {ErrorCode::E001, "VARN-E001"}, {ErrorCode::E002, "VARN-E002"}, {ErrorCode::E003, "VARN-E003"},
      {ErrorCode::E004, "VARN-E004"}, {ErrorCode::E005, "VARN-E005"}, {ErrorCode::E010, "VARN-E010"},
      {ErrorCode::E011, "VARN-E011"}, {ErrorCode::E012, "VARN-E012"}, {ErrorCode::E013, "VARN-E013"},
      {ErrorCode::E014, "VARN-E014"}, {ErrorCode::E015, "VARN-E015"}, {ErrorCode::E016, "VARN-E016"},
      {ErrorCode::E020, "VARN-E020"}, {ErrorCode::E030, "VARN-E030"}, {ErrorCode::E031, "VARN-E031"},
      {ErrorCode::E032, "VARN-E032"}, {ErrorCode::E033, "VARN-E033"}, {ErrorCode::E040, "VARN-E040"},
  };
  // A code added to the enum without a row here makes the counts differ, so the test stops before
  // the loop.
  ASSERT_EQ(table.size(), kErrorCodeCount);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [code, text] = table[i];
    SCOPED_TRACE(text);
    // For example, E010 sits in row 5, so casting it must give 5.
    EXPECT_EQ(static_cast<std::size_t>(code), i);
    EXPECT_EQ(error_code_text(code), text);
    // Each text is "VARN-E" followed by three digits, nine characters in all.
    EXPECT_EQ(error_code_text(code).size(), 9u);
    EXPECT_EQ(error_code_from_text(text), code);
  }
  // Parsing accepts only the exact texts: an unknown number, lower case and the empty string all
  // give no code.
  EXPECT_EQ(error_code_from_text("VARN-E041"), std::nullopt);
  EXPECT_EQ(error_code_from_text("varn-e001"), std::nullopt);
  EXPECT_EQ(error_code_from_text(""), std::nullopt);
}

TEST(ErrorClassTest, NamesAreLowerCaseAndExact) {
  const std::vector<std::pair<ErrorClass, std::string_view>> table = {
      {ErrorClass::conn, "conn"},
      {ErrorClass::timeout, "timeout"},
      {ErrorClass::http, "http"},
      {ErrorClass::cancelled, "cancelled"},
      {ErrorClass::other, "other"},
  };
  ASSERT_EQ(table.size(), kErrorClassCount);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [cls, name] = table[i];
    // Class names follow the same rule as codes: each class's enum value is its row in the table.
    EXPECT_EQ(static_cast<std::size_t>(cls), i);
    EXPECT_EQ(error_class_name(cls), name);
    EXPECT_EQ(error_class_from_name(name), cls);
  }
  // Matching is exact, so a different case, the spelling "canceled" and any leading or trailing
  // space are all refused.
  for (std::string_view refused : {"Conn", "TIMEOUT", "canceled", " http", "", "other "}) {
    EXPECT_EQ(error_class_from_name(refused), std::nullopt) << refused;
  }
}

TEST(BreakerStateTest, Names) {
  EXPECT_EQ(breaker_state_name(BreakerState::closed), "closed");
  EXPECT_EQ(breaker_state_name(BreakerState::open), "open");
  EXPECT_EQ(breaker_state_name(BreakerState::half_open), "half_open");
  // The numeric value of half_open is pinned as well as its name.
  EXPECT_EQ(static_cast<int>(BreakerState::half_open), 2);
}

TEST(CallOutcomeTest, FreshOutcomeIsAnUnattemptedErrorWithClosedBreaker) {
  // A fresh outcome counts as an error before any attempt runs, yet it carries no error detail and
  // no payload.
  const CallOutcome outcome = CallOutcome::fresh("t-000007");
  EXPECT_EQ(outcome.v, 1u);
  EXPECT_EQ(outcome.result, "error");
  EXPECT_FALSE(outcome.is_ok());
  EXPECT_FALSE(outcome.payload.has_value());
  EXPECT_FALSE(outcome.error.has_value());
  EXPECT_EQ(outcome.attempts, 0u);
  EXPECT_FALSE(outcome.from_cache);
  EXPECT_TRUE(outcome.waits_ms.empty());
  EXPECT_FALSE(outcome.throttled);
  EXPECT_EQ(outcome.throttle_wait_ms, 0u);
  // A fresh outcome starts with no throttling, no waits and a closed breaker, and it keeps the
  // trace id it was given.
  EXPECT_EQ(outcome.breaker, BreakerState::closed);
  EXPECT_EQ(outcome.trace_id, "t-000007");
}

}  // namespace
}  // namespace varn
