// A one-shot channel: one value, sent once from any thread, received by one
// task that awaits it.
//
//   auto [tx, rx] = make_oneshot<AttemptResult>();
//   hand tx to whoever completes the work (a Python thread, an event loop);
//   std::optional<AttemptResult> r = co_await rx;   // nullopt: closed
//
// The receiver learns "closed without value" (std::nullopt) when the sender
// is destroyed without sending. A receiver destroyed first (its task
// cancelled, or cut off by a deadline) makes later sends return false and the
// value is dropped on the sender's side. A value that was sent but never
// taken is destroyed by the receiver, on the thread that destroys it (a run
// time's worker): a T whose destruction needs a lock (a Python reference
// needs the interpreter lock) must take it in its own destructor.
//
// Who resumes whom: send() and the sender's destructor, on whatever thread,
// only queue the receiving task on its own run time, which resumes it. A
// receiving awaiter destroyed while suspended withdraws its registration, so
// a late send never resumes a destroyed coroutine.
//
// Thread safety: the sender and the receiver may each live on any thread;
// each object is used by one thread at a time.
#pragma once

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/task_context.h"

namespace varn {

template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

namespace detail {

template <typename T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;    // sent, or the sender went away
  bool receiver_gone = false;
  Waker waiter;                // the receiving task while it is suspended
};

}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers the value. False (value dropped) when the receiver is gone or a
  // value was already sent.
  bool send(T value) {
    if (!state_) return false;
    detail::Waker waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sender_done || state_->receiver_gone) return false;
      state_->value.emplace(std::move(value));
      state_->sender_done = true;
      waiter = std::move(state_->waiter);
    }
    state_.reset();
    waiter.wake();
    return true;
  }

  // True while a receiver could still take a value.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) noexcept
      : state_(std::move(state)) {}

  void close() noexcept {
    if (!state_) return;
    detail::Waker waiter;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_done = true;
      waiter = std::move(state_->waiter);
    }
    state_.reset();
    waiter.wake();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  class [[nodiscard]] Awaiter {
   public:
    explicit Awaiter(detail::OneShotState<T>* state) noexcept : state_(state) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (registered_) {
        std::lock_guard lock(state_->mutex);
        state_->waiter = detail::Waker{};
      }
    }

    bool await_ready() const {
      if (state_ == nullptr) return true;
      std::lock_guard lock(state_->mutex);
      return state_->sender_done;
    }
    bool await_suspend(std::coroutine_handle<> awaiting) {
      std::lock_guard lock(state_->mutex);
      if (state_->sender_done) return false;
      state_->waiter = detail::suspend_current(awaiting, "one-shot receive");
      registered_ = true;
      return true;
    }
    // The value, or nullopt when the sender went away without sending (or
    // the value was already taken).
    std::optional<T> await_resume() {
      if (state_ == nullptr) return std::nullopt;
      std::lock_guard lock(state_->mutex);
      registered_ = false;
      state_->waiter = detail::Waker{};
      std::optional<T> value = std::move(state_->value);
      state_->value.reset();
      return value;
    }

   private:
    detail::OneShotState<T>* state_;
    bool registered_ = false;
  };

  // Waits for the value (see Awaiter::await_resume).
  Awaiter operator co_await() noexcept { return Awaiter(state_.get()); }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) noexcept
      : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped = std::move(state_->value);
      state_->value.reset();
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// A connected sender and receiver.
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace varn
