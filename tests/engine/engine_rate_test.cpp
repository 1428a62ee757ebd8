// The token bucket: the waits it gives, refills, a clock that moves back,
// saturation at the edges of its 128-bit balance, and the throttle step
// through execute.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "engine/rate_limiter.h"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testing::PausedEngine;
using testing::ScriptedEffect;
using testing::TempDir;
using testing::ok_result;
using testing::read_feed;
using testing::request_for;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr __int128 kI128Max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);

TEST(RateLimiter, GivesTheWaitOfEachCall) {
  struct Case {
    const char* name;
    std::uint64_t count;
    std::uint64_t period;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;  // (now, expected wait)
  };
  const Case cases[] = {
      {"2/s at one instant", 2, 1000, {{0, 0}, {0, 0}, {0, 500}, {0, 1000}}},
      {"2/s after an idle second holds exactly 2", 2, 1000, {{0, 0}, {0, 0}, {1000, 0}, {1000, 0}, {1000, 500}}},
      {"2/s never holds more than 2", 2, 1000, {{0, 0}, {60000, 0}, {60000, 0}, {60000, 500}}},
      {"debt is paid by the refill", 2, 1000, {{0, 0}, {0, 0}, {0, 500}, {500, 500}, {1250, 250}}},
      {"1/min", 1, 60000, {{0, 0}, {0, 60000}}},
      {"3/h", 3, 3600000, {{7, 0}, {7, 0}, {7, 0}, {7, 1200000}}},
      {"a clock moving back refills nothing", 1, 1000, {{5000, 0}, {4000, 1000}, {5000, 2000}, {6000, 2000}}},
      {"a rounded-up wait", 3, 1000, {{0, 0}, {0, 0}, {0, 0}, {0, 334}, {0, 667}, {0, 1000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimiter bucket;
    std::vector<std::uint64_t> waits;
    std::vector<std::uint64_t> expected;
    for (const auto& [now, wait] : c.calls) {
      waits.push_back(bucket.acquire(now, c.count, c.period));
      expected.push_back(wait);
    }
    EXPECT_EQ(waits, expected);
  }
}

TEST(RateLimiter, SaturatesInsteadOfWrapping) {
  // The largest count: the refill after the longest idle time exceeds 127
  // bits and saturates; the bucket ends full less one call.
  RateLimiter full;
  EXPECT_EQ(full.acquire(0, kU64Max, 3600000), 0u);
  EXPECT_EQ(full.acquire(kU64Max, kU64Max, 3600000), 0u);
  EXPECT_TRUE(full.tokens == static_cast<__int128>(kU64Max) * 3600000 - 3600000);
  EXPECT_EQ(full.last, kU64Max);

  // A deficit whose wait does not fit in 64 bits gives the largest wait.
  RateLimiter deep;
  deep.primed = true;
  deep.tokens = -(static_cast<__int128>(1) << 100);
  EXPECT_EQ(deep.acquire(0, 1, 1000), kU64Max);

  // A balance at the bottom of the range stays there.
  RateLimiter bottom;
  bottom.primed = true;
  bottom.tokens = -kI128Max;
  EXPECT_EQ(bottom.acquire(0, 1, 3600000), kU64Max);
  EXPECT_TRUE(bottom.tokens == -kI128Max - 1);
  EXPECT_EQ(bottom.acquire(0, 1, 3600000), kU64Max);
  EXPECT_TRUE(bottom.tokens == -kI128Max - 1);
}

TEST(Throttle, ASecondCallAtOnePerSecondWaitsThroughExecute) {
  TempDir dir;
  PausedEngine e(&dir.path());
  e.configure_ok({{"target", {{"api", {{"rate", "1/s"}}}}}});
  ScriptedEffect effect({ok_result()});
  const CallOutcome first = e.run(request_for("api"), effect);
  EXPECT_FALSE(first.throttled);
  EXPECT_EQ(first.throttle_wait_ms, 0u);
  const CallOutcome second = e.run(request_for("api"), effect);
  EXPECT_TRUE(second.throttled);
  EXPECT_EQ(second.throttle_wait_ms, 1000u);
  EXPECT_TRUE(second.is_ok());
  EXPECT_EQ(e.clock_ms(), 1000u);  // the paused clock jumped over the wait
  EXPECT_EQ(e.stats("api").throttled, 1u);
  EXPECT_EQ(e.stats("api").calls, 2u);

  e.engine->flush_events();
  const auto feed = read_feed(dir.path());
  std::vector<std::string> second_call;
  for (const auto& line : feed.events) {
    if (line.value("call", "") == "t-000002") second_call.push_back(line["event"]);
  }
  EXPECT_EQ(second_call, (std::vector<std::string>{"call_start", "throttle", "attempt_start", "call_end"}));
  const auto throttle = feed.of_kind("throttle").at(0);
  EXPECT_EQ(throttle["wait_ms"], 1000);
  EXPECT_EQ(throttle["ms"], 0);
  EXPECT_EQ(feed.of_kind("attempt_start").at(1)["ms"], 1000);
}

TEST(Throttle, ATargetWithoutRateIsNeverThrottled) {
  PausedEngine e;
  e.configure_ok({{"target", {{"api", {{"rate", "1/min"}}}}}});
  ScriptedEffect effect({ok_result()});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(e.run(request_for("other"), effect).throttled);
  EXPECT_FALSE(e.engine->targets().find("other")->lock()->rate.primed);
}

}  // namespace
}  // namespace varn
