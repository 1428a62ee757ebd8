// spin_until: a short busy wait for a condition that usually turns true
// within microseconds, tried before falling back to sleeping on a condition
// variable (the run times' idle workers, a joiner of a finishing task).
// Thread safety: as safe as `ready`; it only calls it.
#pragma once

#include <chrono>

namespace varn::detail {

// Calls `ready` in a pause loop for about `limit` (at least one round of a
// few dozen pauses); true as soon as it gives true. For waits that usually
// end within microseconds, before falling back to sleeping on a condition
// variable.
template <typename Ready>
bool spin_until(Ready&& ready, std::chrono::microseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= give_up) return ready();
  }
}

}  // namespace varn::detail
