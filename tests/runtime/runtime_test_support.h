// Helpers of the run-time suites: a counter of live objects that shows a
// coroutine frame (and what it holds) was destroyed.
#pragma once

#include <atomic>

namespace varn::testing {

// Counts its live instances; a task that captures one proves its frame is
// gone when the count returns to zero.
struct Tracked {
  static inline std::atomic<int> alive{0};
  Tracked() { ++alive; }
  Tracked(const Tracked&) { ++alive; }
  ~Tracked() { --alive; }
};

}  // namespace varn::testing
