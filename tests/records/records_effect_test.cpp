// The Effect contract as the engine uses it: through a base reference, one
// task per attempt, the attempt number passed through and the result (either
// variant, JSON inside) handed back intact.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "records/effect.h"

namespace varn {
namespace {

// Fails with a classed error until attempt `succeed_at`, then returns the
// attempt number as its payload; remembers the numbers it was given.
class CountingEffect : public Effect {
 public:
  explicit CountingEffect(uint32_t succeed_at) : succeed_at_(succeed_at) {}

  Task<AttemptResult> run_attempt(uint32_t attempt) override {
    seen.push_back(attempt);
    if (attempt < succeed_at_) {
      co_return AttemptError{ErrorClass::http, 503, 250, "unavailable", Json{{"attempt", attempt}}};
    }
    co_return AttemptOk{Json{{"attempt", attempt}}};
  }

  std::vector<uint32_t> seen;

 private:
  uint32_t succeed_at_;
};

TEST(EffectTest, AttemptsRunThroughTheInterface) {
  auto counting = std::make_unique<CountingEffect>(2);
  Effect& effect = *counting;

  const AttemptResult first = run_synchronously(effect.run_attempt(1));
  const auto* error = std::get_if<AttemptError>(&first);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(*error, (AttemptError{ErrorClass::http, 503, 250, "unavailable", Json{{"attempt", 1}}}));

  const AttemptResult second = run_synchronously(effect.run_attempt(2));
  const auto* ok = std::get_if<AttemptOk>(&second);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->payload, (Json{{"attempt", 2}}));

  EXPECT_EQ(counting->seen, (std::vector<uint32_t>{1, 2}));
}

TEST(EffectTest, AnUnstartedAttemptCanBeAbandoned) {
  CountingEffect effect(1);
  {
    // The engine may drop an attempt it no longer wants; a task that never
    // ran leaves no trace.
    Task<AttemptResult> abandoned = effect.run_attempt(1);
    EXPECT_FALSE(abandoned.done());
  }
  EXPECT_TRUE(effect.seen.empty());
}

}  // namespace
}  // namespace varn
