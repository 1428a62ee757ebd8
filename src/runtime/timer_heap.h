// The timers of a run time: TimerEntry, the registration an awaiter (sleep,
// deadline) embeds and hands to its Scheduler; FiredTimer, a due entry taken
// out under the scheduler's lock and delivered after it is released (a wake
// or a deadline expiry through the task's context, so a fired timer never
// touches the coroutine it names); and TimerHeap, the min-heap a run time
// keeps them in.
//
// Thread safety: entries and the heap are guarded by their scheduler's lock;
// FiredTimer::deliver runs without it, on any thread.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/clock.h"
#include "runtime/task_context.h"

namespace varn::detail {

// A timer registration, embedded in the awaiter that waits for it. Guarded
// by its scheduler's lock; `index` tells whether it is still queued.
struct TimerEntry {
  enum class Kind : std::uint8_t { wake, expire };
  static constexpr std::size_t kNotQueued = static_cast<std::size_t>(-1);

  Instant when{};
  std::uint64_t seq = 0;
  std::size_t index = kNotQueued;
  Kind kind = Kind::wake;
  std::shared_ptr<TaskContext> task;
  std::uint64_t id = 0;  // wait id (wake) or scope id (expire)
  std::coroutine_handle<> handle;
};

// A due timer taken out of the heap, delivered after the lock is released.
struct FiredTimer {
  TimerEntry::Kind kind;
  std::shared_ptr<TaskContext> task;
  std::uint64_t id;
  std::coroutine_handle<> handle;

  void deliver() noexcept;
};

// Binary min-heap of timer entries by (when, seq); not synchronised.
class TimerHeap {
 public:
  bool empty() const noexcept { return heap_.empty(); }
  std::size_t size() const noexcept { return heap_.size(); }
  Instant earliest() const noexcept { return heap_.front()->when; }
  void push(TimerEntry& entry);
  void remove(TimerEntry& entry) noexcept;
  // Moves every entry due at `now` into `out`, wakes before expiries.
  void pop_due(Instant now, std::vector<FiredTimer>& out);

 private:
  static bool before(const TimerEntry* a, const TimerEntry* b) noexcept;
  void sift_up(std::size_t i) noexcept;
  void sift_down(std::size_t i) noexcept;
  void place(std::size_t i, TimerEntry* entry) noexcept;

  std::vector<TimerEntry*> heap_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace varn::detail
