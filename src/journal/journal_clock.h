// Journal time: wall-clock milliseconds since the Unix epoch for flow, lease
// and cache timestamps, the lease/cache lifetime type the Journal interface
// takes, and the Clock interface the flow layer shares.
//
// The free functions are pure (apart from reading the system clock) and need
// no lock; Clock implementations must be callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace varn {

// A lease or cache lifetime: whole seconds and a sub-second part in
// nanoseconds. Wide enough for every unsigned 64-bit millisecond count the
// callers pass, so the conversion to milliseconds is where saturation happens.
struct Ttl {
  uint64_t seconds = 0;
  uint32_t nanos = 0;  // below 1'000'000'000

  static constexpr Ttl from_ms(uint64_t ms) noexcept {
    return Ttl{ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
  }

  friend bool operator==(const Ttl&, const Ttl&) = default;
};

// seconds * 1000 + nanos / 1'000'000 (truncated), or 9223372036854775807 when
// that does not fit a signed 64-bit integer.
int64_t ttl_to_ms(Ttl ttl) noexcept;

// now + ttl_ms, saturating at 9223372036854775807 (both are non-negative).
int64_t saturating_expiry(int64_t now, int64_t ttl_ms) noexcept;

// Whole milliseconds from the Unix epoch to `time` (sub-millisecond part
// dropped); 0 for times before the epoch, 9223372036854775807 when the count
// does not fit. Any system-clock time point with an integer count of seconds
// or of a fraction of a second.
template <typename Rep, typename Period>
int64_t epoch_ms_at(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<Rep, Period>> time) noexcept {
  static_assert(std::is_integral_v<Rep> && Period::num == 1, "whole seconds or a fraction of a second");
  const Rep count = time.time_since_epoch().count();
  if constexpr (std::is_signed_v<Rep>) {
    if (count < 0) return 0;
  }
  const auto units = static_cast<unsigned __int128>(count);
  const auto per_second = static_cast<unsigned __int128>(Period::den);
  return ttl_to_ms(Ttl{static_cast<uint64_t>(units / per_second),
                       static_cast<uint32_t>(units % per_second * 1'000'000'000u / per_second)});
}

// epoch_ms_at(now): the wall clock of journal timestamps.
int64_t now_ms() noexcept;

// A wall clock, shared by reference count (the flow layer holds one).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::string_view debug_name() const noexcept = 0;
  // Milliseconds since the Unix epoch.
  virtual int64_t now_ms() const noexcept = 0;
};

// The real wall clock; the SQLite journal's source of now.
class SystemClock final : public Clock {
 public:
  std::string_view debug_name() const noexcept override { return "SystemClock"; }
  int64_t now_ms() const noexcept override { return varn::now_ms(); }
};

}  // namespace varn
