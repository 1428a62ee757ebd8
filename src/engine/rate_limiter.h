// The token bucket of one target: it spaces the target's calls to the
// policy's rate of `count` calls per `period` ms.
//
// The balance is kept in units of one millisecond times the rate's count, so
// that every refill and every cost is a whole number: a call costs `period`
// units, a millisecond refills `count` units, and a full bucket holds
// count x period units (`count` calls). All arithmetic is exact in signed
// 128 bits and saturates instead of wrapping.
//
// A call that has to wait has already paid: the debt stays in the bucket, so
// the next caller waits behind it, and each caller gets its own wait.
//
// The bucket keeps its balance when the policy's rate changes: the balance is
// then read in the new rate's units (and capped at its capacity), so a call
// just after a switch to a slower rate may wait up to one new period.
//
// Not thread-safe by itself: the engine calls it under the target's lock.
#pragma once

#include <cstdint>

namespace varn {

struct RateLimiter {
  // The balance; set to the capacity by the first use.
  __int128 tokens = 0;
  // Engine clock (ms) of the last refill; set by the first use.
  std::uint64_t last = 0;
  bool primed = false;

  // Takes one call's cost at engine clock `now` (ms) and gives the wait in ms
  // before the call may go: 0 at once, else the ceiling of the deficit over
  // `count`, the largest 64-bit value when that does not fit. A clock that
  // moved backwards refills nothing. `count` and `period` are nonzero.
  std::uint64_t acquire(std::uint64_t now, std::uint64_t count, std::uint64_t period) noexcept;
};

}  // namespace varn
