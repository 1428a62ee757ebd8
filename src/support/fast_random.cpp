#include "support/fast_random.h"

#include <bit>
#include <functional>
#include <random>
#include <thread>
#include <utility>

#include "support/forced_unwind.h"

namespace varn {

namespace {

std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// xoshiro256** by Blackman and Vigna.
class Xoshiro256 {
 public:
  Xoshiro256() noexcept {
    std::uint64_t seed = std::hash<std::thread::id>{}(std::this_thread::get_id());
    try {
      std::random_device device;
      seed ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (const abi::__forced_unwind&) {
      std::terminate();  // a thread ended mid-stack: never kept (this frame is noexcept)
    } catch (...) {
      // No random source: the thread identity and the state's address still
      // spread the threads apart.
      seed ^= reinterpret_cast<std::uintptr_t>(this);
    }
    for (auto& word : state_) word = splitmix64(seed);
  }

  std::uint64_t next() noexcept {
    const std::uint64_t result = std::rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = std::rotl(state_[3], 45);
    return result;
  }

 private:
  std::uint64_t state_[4];
};

thread_local Xoshiro256 t_generator;

}  // namespace

std::uint64_t fast_random_between(std::uint64_t low, std::uint64_t high) noexcept {
  if (low > high) std::swap(low, high);
  const std::uint64_t span = high - low;  // the range holds span + 1 values
  if (span == UINT64_MAX) return t_generator.next();
  const std::uint64_t range = span + 1;
  // Lemire's multiply-and-reject: unbiased, usually without a division.
  unsigned __int128 product = static_cast<unsigned __int128>(t_generator.next()) * range;
  auto low_bits = static_cast<std::uint64_t>(product);
  if (low_bits < range) {
    const std::uint64_t threshold = (0 - range) % range;
    while (low_bits < threshold) {
      product = static_cast<unsigned __int128>(t_generator.next()) * range;
      low_bits = static_cast<std::uint64_t>(product);
    }
  }
  return low + static_cast<std::uint64_t>(product >> 64);
}

}  // namespace varn
