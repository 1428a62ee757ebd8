// Task<T>: the lazy coroutine type that all asynchronous code of the core is
// written in (the engine's call path, the flows' step execution, the
// awaitables of the run time).
//
// What it is
//   A function returning Task<T> and using co_await / co_return is a coroutine
//   that does nothing until it is awaited (or handed to a run time: see
//   CurrentThreadRuntime::block_on and SharedRuntime::spawn in
//   runtime/runtime.h). `co_await task` runs it and yields its value, or
//   rethrows the exception that left its body. A Task is move-only, owns its
//   coroutine frame, and destroys the frame when it goes; awaiting it consumes
//   its result, so a Task is awaited at most once.
//
//     Task<int> answer() { co_return 42; }
//     Task<void> caller() { int v = co_await answer(); ... }
//
//   A lambda coroutine reads its captures through the closure object, not
//   through its frame: a capturing lambda's task must not outlive the lambda
//   (keep the lambda in a named variable, or pass what it needs as
//   parameters, which the frame copies).
//
// Who resumes whom
//   The awaiting coroutine is resumed by whatever completes the awaited task:
//   on the thread and inside the run time that resumed the task's last step.
//   The run times resume coroutines only through the per-thread trampoline
//   below, so both starting an awaited task and returning to its awaiter hand
//   control back to a loop at the bottom of the stack instead of nesting a
//   call: a coroutine that awaits a million tasks that complete at once (or a
//   chain of awaits a million deep) runs in constant stack, whatever the
//   optimiser does with symmetric transfer. Outside a trampoline (a coroutine
//   resumed by hand) the same code falls back to plain symmetric transfer.
//
// Thread safety
//   A Task object is used by one thread at a time, like any value. The
//   coroutine may move between threads across suspension points when a run
//   time resumes it elsewhere; that hand-over is synchronised by the run time.
//   Destroying a Task that is suspended destroys its whole chain of frames
//   (locals' destructors run); it must then not be resumed by anyone, which is
//   what the run time's awaitables guarantee by deregistering in their
//   destructors.
#pragma once

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/forced_unwind.h"
#include "support/internal_error.h"

namespace varn {

template <typename T = void>
class Task;

namespace detail {

// One trampoline per active resume loop on a thread; the innermost is the
// one that owns `next`. Loops nest when a coroutine calls a blocking run-time
// entry (block_on) of another run time.
struct Trampoline {
  std::coroutine_handle<> next;
  Trampoline* outer = nullptr;
};

inline thread_local Trampoline* current_trampoline = nullptr;

// Resumes `handle`, then every coroutine that the resumed code hands over
// with transfer_to, until no coroutine is left to run on this thread.
inline void resume_on_trampoline(std::coroutine_handle<> handle) noexcept {
  Trampoline trampoline;
  trampoline.outer = current_trampoline;
  current_trampoline = &trampoline;
  while (handle) {
    handle.resume();
    handle = std::exchange(trampoline.next, nullptr);
  }
  current_trampoline = trampoline.outer;
}

// Result of an await_suspend that wants `handle` to run next: on a
// trampoline it is queued there and the caller unwinds to the loop.
inline std::coroutine_handle<> transfer_to(std::coroutine_handle<> handle) noexcept {
  if (!handle) return std::noop_coroutine();
  if (Trampoline* trampoline = current_trampoline; trampoline != nullptr) {
    trampoline->next = handle;
    return std::noop_coroutine();
  }
  return handle;
}

class TaskPromiseBase {
 public:
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      return transfer_to(self.promise().continuation_);
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }

  // The coroutine to resume when this one finishes (none: nothing is resumed).
  void set_continuation(std::coroutine_handle<> continuation) noexcept {
    continuation_ = continuation;
  }

 private:
  std::coroutine_handle<> continuation_;
};

template <typename T>
class TaskPromise final : public TaskPromiseBase {
 public:
  static_assert(!std::is_reference_v<T>, "Task<T&> is not supported; return a pointer");

  Task<T> get_return_object() noexcept;
  // A forced unwind (a thread ended mid-stack) is never kept, nor does it
  // leave this frame: current_exception_to_keep throws it again, which in
  // this noexcept function calls std::terminate. The binding's terminate
  // handler parks the thread for good there when the interpreter is
  // finalising (the program's end rule); any other terminate goes on to the
  // handler it replaced.
  void unhandled_exception() noexcept { result_.template emplace<2>(current_exception_to_keep()); }
  // By reference, so that `co_return value;` moves the value once, into the
  // result (a by-value parameter costs a second move).
  void return_value(T&& value) noexcept(std::is_nothrow_move_constructible_v<T>) {
    result_.template emplace<1>(std::move(value));
  }
  void return_value(const T& value) noexcept(std::is_nothrow_copy_constructible_v<T>) {
    result_.template emplace<1>(value);
  }

  // The value (moved out) or the exception of a finished coroutine.
  T take_result() {
    if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
    if (result_.index() != 1) throw InternalError("task result taken before the task finished");
    return std::move(std::get<1>(result_));
  }

 private:
  std::variant<std::monostate, T, std::exception_ptr> result_;
};

template <>
class TaskPromise<void> final : public TaskPromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void unhandled_exception() noexcept { exception_ = current_exception_to_keep(); }
  void return_void() noexcept {}
  void take_result() {
    if (exception_) std::rethrow_exception(exception_);
  }

 private:
  std::exception_ptr exception_;
};

// Access for the run time (starting a task as a root, deadlines); not for
// ordinary code, which only awaits tasks.
struct TaskAccess {
  template <typename T>
  static std::coroutine_handle<TaskPromise<T>> handle(const Task<T>& task) noexcept {
    return task.handle_;
  }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;

  // An empty task; awaiting it is a broken invariant (InternalError).
  Task() noexcept = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // True for a task made by a coroutine and not moved from.
  bool valid() const noexcept { return static_cast<bool>(handle_); }
  // True once the coroutine has finished (returned or thrown).
  bool done() const noexcept { return handle_ && handle_.done(); }

  class Awaiter {
   public:
    explicit Awaiter(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
    bool await_ready() const noexcept { return !handle_ || handle_.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
      handle_.promise().set_continuation(awaiting);
      return detail::transfer_to(handle_);
    }
    T await_resume() {
      if (!handle_) throw InternalError("awaited an empty task");
      return handle_.promise().take_result();
    }

   private:
    std::coroutine_handle<promise_type> handle_;
  };

  // Runs the task and yields its result (moved out) or rethrows its exception.
  Awaiter operator co_await() && noexcept { return Awaiter(handle_); }
  Awaiter operator co_await() & noexcept { return Awaiter(handle_); }

 private:
  friend class detail::TaskPromise<T>;
  friend struct detail::TaskAccess;
  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}

  std::coroutine_handle<promise_type> handle_;
};

namespace detail {

template <typename T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

}  // namespace detail

// Runs `task` on the calling thread, without a run time, and returns its
// result. For code whose awaits all complete at once (synchronous effects,
// tests of pure coroutine logic): a task that suspends on anything (a timer, a
// channel, a lock) cannot complete here, is destroyed, and InternalError is
// thrown. Code that may suspend runs under CurrentThreadRuntime::block_on.
template <typename T>
T run_synchronously(Task<T> task) {
  auto handle = detail::TaskAccess::handle(task);
  if (!handle) throw InternalError("ran an empty task");
  detail::resume_on_trampoline(handle);
  if (!handle.done()) throw InternalError("task suspended outside a run time");
  return handle.promise().take_result();
}

}  // namespace varn
