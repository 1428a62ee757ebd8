#include "runtime/fifo_mutex.h"

#include "support/blocking.h"
#include "support/internal_error.h"

namespace varn::detail {

FifoLock::~FifoLock() = default;

bool FifoLock::try_lock() noexcept {
  std::lock_guard lock(mutex_);
  if (locked_) return false;  // a free lock never has waiters: unlock hands over
  locked_ = true;
  return true;
}

void FifoLock::enqueue(Waiter& waiter) noexcept {
  ++waiting_;
  waiter.queued = true;
  waiter.granted = false;
  waiter.next = nullptr;
  waiter.prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = &waiter;
  } else {
    head_ = &waiter;
  }
  tail_ = &waiter;
}

void FifoLock::lock_blocking() {
  std::unique_lock lock(mutex_);
  if (!locked_) {
    locked_ = true;
    return;
  }
  std::condition_variable signal;
  Waiter waiter;
  waiter.blocked = &signal;
  enqueue(waiter);
  before_blocking();
  const std::chrono::milliseconds poll = wait_poll_interval();
  if (poll.count() == 0) {
    signal.wait(lock, [&] { return waiter.granted; });
    return;
  }
  while (!signal.wait_for(lock, poll, [&] { return waiter.granted; })) {
    lock.unlock();
    if (wait_interrupted()) {
      abandon(waiter);  // leaves the queue, or passes on a lock handed over meanwhile
      throw Interrupted();
    }
    lock.lock();
  }
}

bool FifoLock::lock_or_enqueue(Waiter& waiter, std::coroutine_handle<> awaiting) {
  std::lock_guard lock(mutex_);
  if (!locked_) {
    locked_ = true;
    return true;
  }
  waiter.waker = suspend_current(awaiting, "mutex lock");
  enqueue(waiter);
  return false;
}

void FifoLock::reserve(Waiter& waiter) noexcept {
  std::lock_guard lock(mutex_);
  if (!locked_) {
    locked_ = true;
    waiter.granted = true;
    return;
  }
  enqueue(waiter);
}

bool FifoLock::claim_reserved(Waiter& waiter, std::coroutine_handle<> awaiting) {
  std::lock_guard lock(mutex_);
  if (waiter.granted) {
    waiter.granted = false;
    return true;
  }
  if (!waiter.queued) throw InternalError("mutex turn claimed after it was given up");
  waiter.waker = suspend_current(awaiting, "mutex lock");
  return false;
}

void FifoLock::accept_grant(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  if (!waiter.granted) throw InternalError("mutex waiter resumed without the lock");
  waiter.granted = false;
}

void FifoLock::abandon(Waiter& waiter) noexcept {
  std::unique_lock lock(mutex_);
  if (waiter.queued) {
    if (waiter.prev != nullptr) {
      waiter.prev->next = waiter.next;
    } else {
      head_ = waiter.next;
    }
    if (waiter.next != nullptr) {
      waiter.next->prev = waiter.prev;
    } else {
      tail_ = waiter.prev;
    }
    waiter.queued = false;
    --waiting_;
    return;
  }
  if (waiter.granted) {
    waiter.granted = false;
    release(lock);
  }
}

std::size_t FifoLock::waiting() const noexcept {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void FifoLock::unlock() noexcept {
  std::unique_lock lock(mutex_);
  release(lock);
}

void FifoLock::release(std::unique_lock<std::mutex>& lock) noexcept {
  Waiter* next = head_;
  if (next == nullptr) {
    locked_ = false;
    return;
  }
  head_ = next->next;
  if (head_ != nullptr) {
    head_->prev = nullptr;
  } else {
    tail_ = nullptr;
  }
  --waiting_;
  next->queued = false;
  next->granted = true;  // the lock stays taken, now on the waiter's behalf
  if (next->blocked != nullptr) {
    // Notified under the lock: the blocked thread cannot see `granted`, return
    // and destroy its signal before this call is done with it.
    next->blocked->notify_one();
    return;
  }
  // A reserved turn whose task has not arrived yet has no waker: it finds
  // the lock granted when it does.
  Waker waker = std::move(next->waker);
  lock.unlock();
  waker.wake();
}

}  // namespace varn::detail
