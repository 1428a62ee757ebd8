// Builders of retry schedule segments for the grammar and retry tests, so a
// case states only the values it is about.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "policy/grammar.h"

namespace varn::testing {

inline ScheduleSegment exp_segment(std::uint64_t delay, double factor,
                                   std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                                   bool jitter = false, std::optional<std::uint64_t> up_to = std::nullopt) {
  ScheduleSegment s;
  s.kind = ScheduleKind::exp;
  s.delay = delay;
  s.factor = factor;
  s.max = max;
  s.jitter = jitter;
  s.up_to = up_to;
  return s;
}

inline ScheduleSegment fixed_segment(std::uint64_t delay, std::optional<std::uint64_t> up_to = std::nullopt) {
  ScheduleSegment s;
  s.kind = ScheduleKind::fixed;
  s.delay = delay;
  s.up_to = up_to;
  return s;
}

}  // namespace varn::testing
