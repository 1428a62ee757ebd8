// Poison-aware locks: a mutex or reader-writer lock that owns the data it
// guards and marks itself poisoned when a holder leaves its critical section
// by an exception. The data may then be half-updated, so every later locker
// gets an InternalError carrying the lock's own message (for example
// "state lock poisoned") instead of the data. Several mutexes may share one
// poisoned flag (SharedPoison), so that one failed holder poisons them all.
//
// Thread safety: as std::mutex / std::shared_mutex. The poisoned flag is set
// while the lock is held and read right after it is taken.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>

#include "support/internal_error.h"

namespace varn {

// The poisoned flag of one lock, with the message its lockers get: the
// default of PoisonMutex. Read and set only under the lock.
class OwnPoison {
 public:
  OwnPoison(std::string message) : message_(std::move(message)) {}
  OwnPoison(const char* message) : message_(message) {}

  bool is_set() const noexcept { return poisoned_; }
  void set() noexcept { poisoned_ = true; }
  const std::string& message() const noexcept { return message_; }

 private:
  bool poisoned_ = false;
  std::string message_;
};

// A poisoned flag and message that several locks share, so that one holder
// that fails poisons them all. It must outlive every lock that refers to it
// (through SharedPoison::Ref). The flag is set under one lock and read under
// another, so relaxed order suffices: a poisoning that a locker cannot see
// yet happened concurrently with it.
class SharedPoison {
 public:
  explicit SharedPoison(std::string message) : message_(std::move(message)) {}
  SharedPoison(const SharedPoison&) = delete;
  SharedPoison& operator=(const SharedPoison&) = delete;

  // What a PoisonMutex sharing the flag keeps of it: one pointer.
  class Ref {
   public:
    Ref(SharedPoison& shared) noexcept : shared_(&shared) {}
    bool is_set() const noexcept { return shared_->poisoned_.load(std::memory_order_relaxed); }
    void set() noexcept { shared_->poisoned_.store(true, std::memory_order_relaxed); }
    const std::string& message() const noexcept { return shared_->message_; }

   private:
    SharedPoison* shared_;
  };

 private:
  std::atomic<bool> poisoned_{false};
  const std::string message_;
};

// Mutex is any lockable with lock() and unlock(); Poison is OwnPoison (a
// flag of this lock alone) or SharedPoison::Ref (a flag shared with others).
template <typename T, typename Mutex = std::mutex, typename Poison = OwnPoison>
class PoisonMutex {
 public:
  // Exclusive access to the data; poisons the mutex if destroyed while an
  // exception thrown inside the critical section unwinds through it.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poison_.set();
      owner_->mutex_.unlock();
    }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) noexcept : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_;
  };

  // `poison` is the poison message (or, with SharedPoison::Ref, the shared
  // flag); `args` construct the data.
  template <typename... Args>
  explicit PoisonMutex(Poison poison, Args&&... args)
      : poison_(std::move(poison)), value_(std::forward<Args>(args)...) {}

  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Takes the lock; throws InternalError(poison message) when poisoned.
  Guard lock() {
    mutex_.lock();
    if (poison_.is_set()) {
      mutex_.unlock();
      throw InternalError(poison_.message());
    }
    return Guard(this);
  }

  bool is_poisoned() {
    std::lock_guard<Mutex> hold(mutex_);
    return poison_.is_set();
  }

  // In a child of fork(), before any use there: a thread of the parent may
  // have held the lock at the fork, and it does not exist here. The lock
  // becomes free; gives the value (the child's only thread may read it).
  T& forget_holders_after_fork() noexcept {
    new (&mutex_) Mutex;
    return value_;
  }

 private:
  Mutex mutex_;
  Poison poison_;
  T value_;
};

template <typename T>
class PoisonRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (owner_ != nullptr) owner_->mutex_.unlock_shared();
    }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonRwLock;
    explicit ReadGuard(const PoisonRwLock* owner) : owner_(owner) {}
    const PoisonRwLock* owner_;
  };

  // A writer that unwinds poisons the lock; readers cannot change the data.
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonRwLock;
    explicit WriteGuard(PoisonRwLock* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonRwLock* owner_;
    int exceptions_;
  };

  template <typename... Args>
  explicit PoisonRwLock(std::string poison_message, Args&&... args)
      : message_(std::move(poison_message)), value_(std::forward<Args>(args)...) {}

  PoisonRwLock(const PoisonRwLock&) = delete;
  PoisonRwLock& operator=(const PoisonRwLock&) = delete;

  ReadGuard read() const {
    mutex_.lock_shared();
    if (poisoned_) {
      mutex_.unlock_shared();
      throw InternalError(message_);
    }
    return ReadGuard(this);
  }

  WriteGuard write() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      throw InternalError(message_);
    }
    return WriteGuard(this);
  }

  // In a child of fork(), before any use there: a thread of the parent may
  // have held the lock at the fork, and it does not exist here. The lock
  // becomes free; the value stays.
  void forget_holders_after_fork() noexcept { new (&mutex_) std::shared_mutex; }

 private:
  mutable std::shared_mutex mutex_;
  bool poisoned_ = false;
  std::string message_;
  T value_;
};

}  // namespace varn
