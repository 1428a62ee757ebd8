/*
 * Keeps timer registrations in a binary min-heap ordered by due time, then by push order, with
 * each entry storing its own slot so it can be taken out from anywhere. push stamps a sequence
 * number and sifts up, and remove fills the hole with the last entry and sifts it whichever way
 * restores order. pop_due drains every due entry into FiredTimer records, and deliver later hands
 * each to its task context as a wake or an expiry.
 */
#include "runtime/timer_heap.h"

#include <algorithm>
#include <utility>

#include "support/internal_error.h"

namespace varn::detail {

void FiredTimer::deliver() noexcept {
  if (kind == TimerEntry::Kind::wake) {
    task->wake(id, handle);
  } else {
    task->expire(id, handle);
  }
}

// Timers due at the same instant compare by seq, so they leave the heap in the order they were
// pushed.
bool TimerHeap::before(const TimerEntry* a, const TimerEntry* b) noexcept {
  return a->when != b->when ? a->when < b->when : a->seq < b->seq;
}

// Every move goes through here, so an entry's index always names its slot; remove depends on that.
void TimerHeap::place(std::size_t i, TimerEntry* entry) noexcept {
  heap_[i] = entry;
  entry->index = i;
}

void TimerHeap::sift_up(std::size_t i) noexcept {
  TimerEntry* entry = heap_[i];
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (!before(entry, heap_[parent])) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, entry);
}

void TimerHeap::sift_down(std::size_t i) noexcept {
  TimerEntry* entry = heap_[i];
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], entry)) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, entry);
}

void TimerHeap::push(TimerEntry& entry) {
  if (entry.index != TimerEntry::kNotQueued) throw InternalError("timer registered twice");
  entry.seq = next_seq_++;
  heap_.push_back(&entry);
  entry.index = heap_.size() - 1;
  sift_up(entry.index);
}

void TimerHeap::remove(TimerEntry& entry) noexcept {
  std::size_t i = entry.index;
  if (i == TimerEntry::kNotQueued) return;
  entry.index = TimerEntry::kNotQueued;
  TimerEntry* last = heap_.back();
  heap_.pop_back();
  if (last == &entry) return;
  place(i, last);
  // The moved last entry came from another subtree, so it may be smaller than its new parent or
  // larger than its children; the parent test picks the direction.
  if (i > 0 && before(last, heap_[(i - 1) / 2])) {
    sift_up(i);
  } else {
    sift_down(i);
  }
}

// first marks where this call's entries start, so the partition below never reorders what out
// already held.
void TimerHeap::pop_due(Instant now, std::vector<FiredTimer>& out) {
  const std::size_t first = out.size();
  while (!heap_.empty() && heap_.front()->when <= now) {
    TimerEntry& entry = *heap_.front();
    remove(entry);
    // The task reference is moved out, so the removed entry no longer holds it.
    out.push_back(FiredTimer{entry.kind, std::move(entry.task), entry.id, entry.handle});
  }
  // An operation's own wake that falls due together with its deadline is
  // delivered first: the operation runs, and completes if it can, before the
  // deadline is looked at.
  std::stable_partition(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                        [](const FiredTimer& t) { return t.kind == TimerEntry::Kind::wake; });
}

}  // namespace varn::detail
