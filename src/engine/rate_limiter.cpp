/*
 * Does the token-bucket arithmetic for RateLimiter::acquire in signed 128-bit integers. Saturating
 * helpers keep values such as count times period from wrapping.
 */
#include "engine/rate_limiter.h"

#include <limits>

namespace varn {

namespace {

using i128 = __int128;

constexpr i128 kMax = static_cast<i128>(~static_cast<unsigned __int128>(0) >> 1);
constexpr i128 kMin = -kMax - 1;

i128 saturating_mul(i128 a, i128 b) noexcept {
  i128 product;
  // On overflow, the true product is negative exactly when the operand signs differ, which picks
  // the bound.
  if (__builtin_mul_overflow(a, b, &product)) return (a < 0) != (b < 0) ? kMin : kMax;
  return product;
}

i128 saturating_add(i128 a, i128 b) noexcept {
  i128 sum;
  if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? kMin : kMax;
  return sum;
}

i128 saturating_sub(i128 a, i128 b) noexcept {
  i128 difference;
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? kMax : kMin;
  return difference;
}

}  // namespace

std::uint64_t RateLimiter::acquire(std::uint64_t now, std::uint64_t count, std::uint64_t period) noexcept {
  const i128 count_units = static_cast<i128>(count);
  const i128 capacity = saturating_mul(count_units, static_cast<i128>(period));
  if (!primed) {
    primed = true;
    tokens = capacity;
    last = now;
  }
  const std::uint64_t elapsed = now > last ? now - last : 0;
  if (now > last) last = now;
  const i128 refill = saturating_mul(count_units, static_cast<i128>(elapsed));
  tokens = saturating_add(tokens, refill);
  // Capping after the refill keeps an idle bucket from storing more than `count` calls' worth.
  if (tokens > capacity) tokens = capacity;
  tokens = saturating_sub(tokens, static_cast<i128>(period));
  if (tokens >= 0) return 0;
  // -tokens cannot overflow: tokens > kMin here unless saturated, and then
  // the deficit is far beyond 64 bits anyway.
  const i128 deficit = tokens == kMin ? kMax : -tokens;
  // Example with count 2 and period 1000: the capacity is 2000. Three calls in the same ms leave
  // 1000, then 0, then -1000. The third call waits 1000/2 = 500 ms.
  const i128 wait = deficit / count_units + (deficit % count_units != 0 ? 1 : 0);
  constexpr auto kWaitMax = std::numeric_limits<std::uint64_t>::max();
  return wait > static_cast<i128>(kWaitMax) ? kWaitMax : static_cast<std::uint64_t>(wait);
}

}  // namespace varn
