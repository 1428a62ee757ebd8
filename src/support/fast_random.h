// A small, fast pseudo-random generator per thread, for decisions that need
// spread rather than secrecy (backoff jitter). Each thread owns one
// xoshiro256** state, seeded once from the operating system's random source
// and the thread's identity on its first use; nothing is shared, so drawing
// takes no lock and touches no shared cache line. No reproducibility is
// promised.
#pragma once

#include <cstdint>

namespace varn {

// A uniform integer in [low, high], both included (low <= high; the whole
// 64-bit range included). Swapped bounds are read as [high, low].
std::uint64_t fast_random_between(std::uint64_t low, std::uint64_t high) noexcept;

}  // namespace varn
