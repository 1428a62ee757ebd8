#include "journal/journal_clock.h"

#include <limits>

namespace varn {

namespace {

constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max();

}  // namespace

int64_t ttl_to_ms(Ttl ttl) noexcept {
  // 128-bit arithmetic: u64 seconds * 1000 + nanos / 1e6 cannot overflow it.
  const unsigned __int128 ms =
      static_cast<unsigned __int128>(ttl.seconds) * 1000u + static_cast<unsigned __int128>(ttl.nanos / 1'000'000u);
  if (ms > static_cast<unsigned __int128>(kMaxMs)) return kMaxMs;
  return static_cast<int64_t>(ms);
}

int64_t saturating_expiry(int64_t now, int64_t ttl_ms) noexcept {
  int64_t sum = 0;
  // Both are non-negative, so an overflow can only be past the top.
  if (__builtin_add_overflow(now, ttl_ms, &sum)) return kMaxMs;
  return sum;
}

int64_t now_ms() noexcept { return epoch_ms_at(std::chrono::system_clock::now()); }

}  // namespace varn
