// The heartbeat thread beside the handle's own work, under ThreadSanitizer:
// quick enter/teardown cycles with a 1 ms renewal interval, each stop prompt,
// and the monitor read while the thread touches it.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/engine_test_support.h"
#include "flow_test_support.h"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testing::FaultJournal;
using testing::JournalOp;
using testing::TempDir;

TEST(FlowHeartbeatConcurrentTest, HundredEnterTeardownCyclesStopPromptly) {
  TempDir dir;
  auto sqlite = testing::open_sqlite(dir / "journal.db");
  auto journal = std::make_shared<FaultJournal>(sqlite);
  FlowManager manager("A", Ttl::from_ms(2), 1'000'000, nullptr, journal, std::make_shared<SystemClock>());
  auto slowest = 0ns;
  for (int i = 0; i < 100; ++i) {
    auto handle = manager.enter("main", "h", std::nullopt, std::nullopt);
    ASSERT_TRUE(handle.has_value()) << i << ": " << handle.error().message;
    EXPECT_TRUE((*handle)->has_heartbeat());
    if (i % 10 == 0) std::this_thread::sleep_for(5ms);  // let renewals run
    (void)(*handle)->lease_lost();                      // the monitor read beside the thread's touch
    const auto started = std::chrono::steady_clock::now();
    handle->reset();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
  }
  EXPECT_LT(slowest, 1s);
  EXPECT_GT(journal->calls(JournalOp::acquire_lease), 100u);  // renewals ran in some cycles
  EXPECT_EQ(sqlite->step_at("main#h#", 0).value()->step.attempt, 100u);
}

TEST(FlowHeartbeatConcurrentTest, OneMillisecondHeartbeatBesideSteps) {
  TempDir dir;
  auto sqlite = testing::open_sqlite(dir / "journal.db");
  testing::PausedEngine engine;
  // A 2 ms lease renews every millisecond; live steps may find it lost
  // (VARN-E030) between renewals, which is a correct answer too.
  FlowManager manager("A", Ttl::from_ms(2), 3, engine.engine, sqlite, std::make_shared<SystemClock>());
  auto handle = manager.enter("main", "h", std::nullopt, std::nullopt);
  ASSERT_TRUE(handle.has_value());
  testing::ScriptedEffect effect({testing::ok_result(Json(1))});
  int ok = 0;
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      Request request = testing::request_for("t");
      request.args_hash = std::to_string(i);
      auto result = engine.runtime.block_on((*handle)->execute_step(std::move(request), effect));
      if (result.outcome.is_ok()) ++ok;
      if (result.outcome.error && result.outcome.error->code == ErrorCode::E030) ++refused;
    } else {
      // Value steps test the lease too: the recorded value, or VARN-E030.
      auto value = (*handle)->journal_time("clock" + std::to_string(i), i);
      if (value) {
        ASSERT_EQ(*value, i);
        ++ok;
      } else {
        ASSERT_EQ(value.error().code, ErrorCode::E030) << value.error().message;
        ++refused;
      }
    }
  }
  EXPECT_EQ(ok + refused, 200);
  // Every step that ran took its number; a refusal that wrote and ran nothing
  // may give its number back.
  EXPECT_GE((*handle)->seq(), static_cast<uint64_t>(ok));
  EXPECT_LE((*handle)->seq(), 200u);
  ASSERT_TRUE((*handle)->complete(FlowStatus::completed).has_value());
}

}  // namespace
}  // namespace varn
