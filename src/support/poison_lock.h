// Poison-aware locks: a mutex or reader-writer lock that owns the data it
// guards and marks itself poisoned when a holder leaves its critical section
// by an exception. The data may then be half-updated, so every later locker
// gets an InternalError carrying the lock's own message (for example
// "state lock poisoned") instead of the data.
//
// Thread safety: as std::mutex / std::shared_mutex. The poisoned flag is set
// while the lock is held and read right after it is taken.
#pragma once

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "support/internal_error.h"

namespace varn {

template <typename T>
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
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_;
  };

  template <typename... Args>
  explicit PoisonMutex(std::string poison_message, Args&&... args)
      : message_(std::move(poison_message)), value_(std::forward<Args>(args)...) {}

  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Takes the lock; throws InternalError(poison message) when poisoned.
  Guard lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      throw InternalError(message_);
    }
    return Guard(this);
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> hold(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::string message_;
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

 private:
  mutable std::shared_mutex mutex_;
  bool poisoned_ = false;
  std::string message_;
  T value_;
};

}  // namespace varn
