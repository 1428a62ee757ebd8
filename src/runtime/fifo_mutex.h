// AsyncFifoMutex<T>: a mutex that owns a value (the open flow) and serves
// two kinds of waiters in one strict first-in, first-out order: plain threads
// that block (lock_blocking; the binding releases the interpreter lock
// first) and tasks that await (co_await mutex.lock()) on a run time.
//
//   AsyncFifoMutex<std::optional<FlowHandle>> active_flow;
//   auto guard = active_flow.lock_blocking();       // on a Python thread
//   auto guard = co_await active_flow.lock();       // in a task
//   guard->...; guard.unlock();                     // or let it go
//
// Unlocking hands the lock straight to the first waiter, so no later arrival
// can overtake. A task destroyed while queued (cancelled, cut off by a
// deadline) leaves the queue without ever running with the lock; if the lock
// had just been handed to it, it passes the lock on to the next waiter. A
// guard held by a cancelled task is released when its frame is destroyed.
//
// A turn can also be reserved ahead of the task that will use it: reserve()
// takes the lock or a place in the queue at once, from any thread and without
// waiting, and a task later awaits that place (co_await mutex.lock(std::move(
// turn))). Calls made one after another on one thread thus hold the lock in
// the order they were made, wherever their tasks run.
//
// Who resumes whom: the unlocking thread (any thread) notifies a blocked
// thread directly, or queues an awaiting task on its own run time.
//
// Thread safety: all operations from any thread. Guards are move-only and may
// be released on another thread than the one that locked. Not recursive.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/scheduler.h"

namespace varn {

namespace detail {

// The value-less lock with its FIFO queue of waiters.
class FifoLock {
 public:
  struct Waiter {
    Waiter* next = nullptr;
    Waiter* prev = nullptr;
    bool queued = false;
    bool granted = false;                       // the lock was handed over to it
    std::condition_variable* blocked = nullptr;  // a blocking waiter's signal
    Waker waker;                                 // an awaiting task
  };

  FifoLock() = default;
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;
  ~FifoLock();

  bool try_lock() noexcept;
  void lock_blocking();
  // Takes the lock at once (true) or queues `waiter` for the suspended
  // `awaiting` coroutine of the running task (false).
  bool lock_or_enqueue(Waiter& waiter, std::coroutine_handle<> awaiting);
  // After the queued waiter was resumed: confirms it holds the lock.
  void accept_grant(Waiter& waiter);
  // Takes the lock for `waiter` (granted) or queues it with nobody to wake
  // yet; never waits.
  void reserve(Waiter& waiter) noexcept;
  // The task that owns the reserved `waiter` arrives: true when the lock was
  // handed to it already (it holds it now), else the suspended `awaiting`
  // coroutine is woken when it is (then accept_grant).
  bool claim_reserved(Waiter& waiter, std::coroutine_handle<> awaiting);
  // The waiter goes away unserved: leaves the queue, or passes on a lock
  // that was handed to it but never used.
  void abandon(Waiter& waiter) noexcept;
  void unlock() noexcept;
  std::size_t waiting() const noexcept;

 private:
  void enqueue(Waiter& waiter) noexcept;
  // Hands the lock to the first waiter or frees it; releases `lock`.
  void release(std::unique_lock<std::mutex>& lock) noexcept;

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::size_t waiting_ = 0;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace detail

template <typename T>
class AsyncFifoMutex {
 public:
  // Exclusive access to the value; unlocks when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }
    bool owns_lock() const noexcept { return owner_ != nullptr; }

    // Releases the lock early (idempotent).
    void unlock() noexcept {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->lock_.unlock();
    }

   private:
    friend class AsyncFifoMutex;
    explicit Guard(AsyncFifoMutex* owner) noexcept : owner_(owner) {}
    AsyncFifoMutex* owner_;
  };

  class [[nodiscard]] LockAwaiter {
   public:
    explicit LockAwaiter(AsyncFifoMutex& owner) noexcept : owner_(&owner) {}
    LockAwaiter(const LockAwaiter&) = delete;
    LockAwaiter& operator=(const LockAwaiter&) = delete;
    ~LockAwaiter() {
      if (state_ == State::queued) owner_->lock_.abandon(waiter_);
      if (state_ == State::acquired) owner_->lock_.unlock();
    }

    bool await_ready() noexcept {
      if (!owner_->lock_.try_lock()) return false;
      state_ = State::acquired;
      return true;
    }
    bool await_suspend(std::coroutine_handle<> awaiting) {
      if (owner_->lock_.lock_or_enqueue(waiter_, awaiting)) {
        state_ = State::acquired;
        return false;
      }
      state_ = State::queued;
      return true;
    }
    Guard await_resume() {
      if (state_ == State::queued) {
        owner_->lock_.accept_grant(waiter_);
        state_ = State::acquired;
      }
      state_ = State::handed_out;
      return Guard(owner_);
    }

   private:
    enum class State { idle, queued, acquired, handed_out };
    AsyncFifoMutex* owner_;
    State state_ = State::idle;
    detail::FifoLock::Waiter waiter_;
  };

  class TurnAwaiter;

  // A place in the lock's order taken ahead of the task that will use it
  // (see reserve()). Dropped unused, it leaves the queue or passes on a lock
  // handed to it. Move-only; must not outlive the mutex.
  class Turn {
   public:
    Turn() noexcept = default;
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        drop();
        owner_ = std::exchange(other.owner_, nullptr);
        waiter_ = std::move(other.waiter_);
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { drop(); }

    explicit operator bool() const noexcept { return waiter_ != nullptr; }

   private:
    friend class AsyncFifoMutex;
    friend class TurnAwaiter;
    Turn(AsyncFifoMutex* owner, std::unique_ptr<detail::FifoLock::Waiter> waiter) noexcept
        : owner_(owner), waiter_(std::move(waiter)) {}
    void drop() noexcept {
      if (waiter_ != nullptr) owner_->lock_.abandon(*waiter_);
      waiter_.reset();
    }

    AsyncFifoMutex* owner_ = nullptr;
    std::unique_ptr<detail::FifoLock::Waiter> waiter_;  // stays put while queued
  };

  class [[nodiscard]] TurnAwaiter {
   public:
    explicit TurnAwaiter(Turn turn) noexcept : turn_(std::move(turn)) {}
    TurnAwaiter(const TurnAwaiter&) = delete;
    TurnAwaiter& operator=(const TurnAwaiter&) = delete;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> awaiting) {
      if (!turn_.owner_->lock_.claim_reserved(*turn_.waiter_, awaiting)) return true;
      granted_ = true;
      return false;
    }
    Guard await_resume() {
      AsyncFifoMutex* owner = turn_.owner_;
      if (!granted_) owner->lock_.accept_grant(*turn_.waiter_);
      turn_.waiter_.reset();  // the lock is the guard's now
      return Guard(owner);
    }

   private:
    Turn turn_;  // dropped with the awaiter if the task goes away first
    bool granted_ = false;
  };

  template <typename... Args>
  explicit AsyncFifoMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncFifoMutex(const AsyncFifoMutex&) = delete;
  AsyncFifoMutex& operator=(const AsyncFifoMutex&) = delete;

  // Blocks the calling thread until the lock is its turn. Never call it from
  // a task on a run time (it would block a runner). When the thread's
  // blocking hook interrupts the wait, leaves the queue and throws
  // Interrupted (support/blocking.h).
  Guard lock_blocking() {
    lock_.lock_blocking();
    return Guard(this);
  }

  // For a task: `co_await mutex.lock()` gives the Guard in FIFO turn.
  LockAwaiter lock() noexcept { return LockAwaiter(*this); }

  // Takes a place in the lock's order now, from any thread, never waiting:
  // the lock itself when it is free, else the end of the queue.
  Turn reserve() {
    auto waiter = std::make_unique<detail::FifoLock::Waiter>();
    lock_.reserve(*waiter);
    return Turn(this, std::move(waiter));
  }

  // For a task: `co_await mutex.lock(std::move(turn))` gives the Guard when
  // the reserved turn comes.
  TurnAwaiter lock(Turn turn) noexcept { return TurnAwaiter(std::move(turn)); }

  // The lock when it is free and nobody waits; never waits.
  std::optional<Guard> try_lock() noexcept {
    if (!lock_.try_lock()) return std::nullopt;
    return Guard(this);
  }

  // How many threads and tasks are queued for the lock right now.
  std::size_t waiting() const noexcept { return lock_.waiting(); }

 private:
  detail::FifoLock lock_;
  T value_;
};

}  // namespace varn
