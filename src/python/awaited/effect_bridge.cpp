#include "python/awaited/effect_bridge.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "flows/flow_outcomes.h"
#include "python/awaited/async_guard.h"
#include "python/awaited/asyncio_names.h"
#include "python/awaited/first_step.h"
#include "python/awaited/retire_task.h"
#include "python/convert/attempt_result_reader.h"
#include "python/convert/core_error.h"
#include "python/convert/py_capsule.h"
#include "python/lifetime/method_guard.h"
#include "runtime/oneshot.h"

namespace varn::python {

namespace {

// Takes the error that is set as the thread's held interrupt.
void hold_loop_interrupt() noexcept {
  PyRef value = take_python_exception();
  if (!value) return;
  Py_XDECREF(std::exchange(loop_interrupt::held, value.release()));  // the latest one is raised
}

constexpr std::string_view kAwaitFailed = "awaiting async effect result failed: ";
constexpr std::string_view kCallbackRaised = "async effect callback raised: ";

AttemptResult failed_attempt(std::string_view prefix, std::string text) {
  AttemptError error;
  error.message = std::string(prefix) + std::move(text);
  return error;
}

// One attempt to start.
struct StartEffect {
  std::shared_ptr<const EffectSource> source;
  uint32_t attempt;
  OneShotSender<AttemptResult> sender;
  InboxRef inbox;
  std::shared_ptr<AttemptInterrupt> interrupt;
  // Set when the loop cannot run the effect task's first step at once and
  // the attempt has a deadline: told when that step is about to run.
  OneShotSender<bool> first_step;
  // A flow step's hold on the flow's slot (AsyncEffectBridge::hold_step).
  std::weak_ptr<void> step_hold;
  bool flow_step = false;
};

// Whether the calling process is a child that the effect of `source`'s call
// forked, while the call's task runs on the shared run time's workers. That
// task, and everything that would wake it (the attempt's channels, a flow
// step's hold), stay the parent's: the parent's call goes on and records the
// step. Here they are left untouched, never even destroyed (their locks and
// the workers that would run the task are the parent's).
bool in_forked_child(const EffectSource& source) noexcept {
  return source.on_workers && ::getpid() != source.begun_in;
}

template <typename T>
void leave_to_parent(T& value) {
  new T(std::move(value));  // never destroyed here
}

// In a forked child (in_forked_child): the call's awaitable fails at once
// with VARN-E040, as a synchronous step's call does there.
void fail_in_forked_child(const EffectSource& source, bool flow_step) {
  const AsyncioNames* names = asyncio_names();
  PyRef done = names != nullptr ? call_method(source.future.get(), names->done) : PyRef();
  if (!done || done.get() == Py_True) {
    PyErr_Clear();
    return;
  }
  const std::string message =
      flow_step ? forked_child_message(source.begun_in)
                : fmt::format("an awaited call begun in process {} cannot be finished in its forked child; the parent "
                              "finishes it",
                              source.begun_in);
  PyRef error = raise_core_error(error_code_text(ErrorCode::E040), message);
  PyRef set = error ? call_method(source.future.get(), names->set_exception, error.get()) : PyRef();
  if (!set) PyErr_Clear();
}

// The effect raised KeyboardInterrupt or SystemExit (set as the error): the
// call ends as a cancelled one does and the exception goes on. The attempt
// keeps a copy for the call's future and drops its channel, which wakes the
// call's task to see it; the error itself is held for the method or loop
// callback that Python called here, which raises it.
void interrupt_attempt(StartEffect& start) {
  hold_loop_interrupt();
  if (in_forked_child(*start.source)) {  // the program stopping is the child's; the attempt is the parent's
    leave_to_parent(start.sender);
    return;
  }
  if (loop_interrupt::held != nullptr) start.interrupt->exception = GilRef(PyRef::borrow(loop_interrupt::held));
  start.interrupt->raised.store(true, std::memory_order_release);
  OneShotSender<AttemptResult> dropped = std::move(start.sender);
}

// Sends an attempt's result, but in a forked child (in_forked_child) fails
// the child's awaitable instead and leaves the sender as it is.
void settle(StartEffect& start, OneShotSender<AttemptResult>& sender, std::optional<AttemptResult> result) {
  if (in_forked_child(*start.source)) {
    fail_in_forked_child(*start.source, start.flow_step);
    leave_to_parent(sender);
    return;
  }
  if (result) sender.send(std::move(*result));
}

}  // namespace

// An effect task on the loop, owned by its done-callback (a capsule): it
// holds the task until it is done, so that asyncio does not lose it while
// pending, and the sender for its result. Listed by the inbox (the loop's
// close lets it go) and by its call (the call's cancellation). Loop thread,
// lock held.
class PendingEffect final : public PendingOnLoop {
 public:
  explicit PendingEffect(StartEffect& start) noexcept
      : start_{start.source, start.attempt, std::move(start.sender), start.inbox, start.interrupt, {},
               std::move(start.step_hold), start.flow_step} {}
  ~PendingEffect() override {
    start_.inbox->unlist(*this);
    unlist_from_call();
  }

  void hold(PyRef task) {
    task_ = GilRef(std::move(task));
    start_.inbox->list(*this);
    start_.source->pending.push_back(this);
  }
  void loop_closed() override {
    unlist_from_call();
    OneShotSender<AttemptResult> dropped = std::move(start_.sender);  // closed: the work was dropped
    GilRef task = std::move(task_);
    if (task.get() != nullptr) retire_pending_task(task.get());  // goes quietly: no "never awaited"
    held_.reset();
  }
  // The call was cancelled. A flow step's effect task is cancelled too, and
  // the step's hold is kept until the task is done; another call's runs on.
  void call_cancelled() {
    std::shared_ptr<void> hold = start_.step_hold.lock();
    if (!hold || task_.get() == nullptr) return;
    held_ = std::move(hold);
    const AsyncioNames* names = asyncio_names();
    PyRef cancelled = names != nullptr ? call_method(task_.get(), names->cancel) : PyRef();
    if (!cancelled) PyErr_Clear();
    // What the task gives now is what cancelling it made, not the effect's
    // answer: the attempt ends as a cancelled call (a task that was done
    // already gives its real result).
    if (cancelled.get() == Py_True) start_.interrupt->cancelled.store(true, std::memory_order_release);
  }
  void task_done(PyObject* task);
  void fail(std::string_view prefix, std::string text) {
    settle(start_, start_.sender, failed_attempt(prefix, std::move(text)));
  }

 private:
  void unlist_from_call() noexcept {
    auto& pending = start_.source->pending;
    std::erase(pending, this);
  }

  StartEffect start_;
  GilRef task_;
  std::shared_ptr<void> held_;  // a cancelled flow step's hold, until the task is done
};

namespace {

PyObject* effect_task_done(PyObject* capsule, PyObject* task) {
  return guarded([&]() -> PyObject* {
    capsule_value<PendingEffect>(capsule).task_done(task);
    Py_RETURN_NONE;
  });
}

PyMethodDef effect_task_done_def = {"_varn_effect_done", effect_task_done, METH_O, nullptr};

// The text of the exception a done effect task raised. A cancellation that
// carries no message says what was cancelled.
std::string task_error_text(const AsyncioNames* names, PyObject* error) {
  std::string text = exception_text(error);
  if (names == nullptr || PyObject_IsInstance(error, names->cancelled_error) != 1) {
    PyErr_Clear();
    return text;
  }
  PyRef message = PyRef::steal(PyObject_Str(error));
  if (!message) PyErr_Clear();
  if (message && PyUnicode_GetLength(message.get()) == 0) text += "the effect's task was cancelled";
  return text;
}

// The result of a done effect task, or none when the attempt was dropped
// (its result is read all the same, so that asyncio reports no exception
// that nobody took).
std::optional<AttemptResult> task_result(PyObject* task, const OneShotSender<AttemptResult>* sender) {
  const AsyncioNames* names = asyncio_names();
  // result() raises the task's exception, or its cancellation error.
  PyRef value = names != nullptr ? call_method(task, names->result) : PyRef();
  PyRef raised = value ? PyRef() : take_python_exception();
  if (sender == nullptr || !sender->receiver_alive()) return std::nullopt;
  if (!value) return failed_attempt(kAwaitFailed, raised ? task_error_text(names, raised.get()) : "unknown error");
  auto decoded = decode_attempt_result(value.get());
  if (!decoded) return failed_attempt("effect result is not a valid attempt result: ", std::move(decoded.error()));
  return std::move(*decoded);
}

}  // namespace

void PendingEffect::task_done(PyObject* task) {
  LoopTurn turn(*start_.inbox);  // the call task woken here runs at the end of this callback
  start_.inbox->unlist(*this);
  unlist_from_call();
  GilRef held = std::move(task_);
  if (in_forked_child(*start_.source)) {
    (void)task_result(task, nullptr);  // read, so that asyncio reports nothing
    leave_to_parent(held_);
    settle(start_, start_.sender, std::nullopt);
    return;
  }
  std::optional<AttemptResult> result = task_result(task, &start_.sender);
  if (start_.interrupt->cancelled.load(std::memory_order_relaxed)) {
    OneShotSender<AttemptResult> dropped = std::move(start_.sender);  // the call ends as cancelled
  } else if (result) {
    start_.sender.send(std::move(*result));
  }
  held_.reset();  // the flow's next step may begin
}

void cancel_call_effects(const EffectSource& source) {
  source.cancelled = true;
  // A task's cancel may run Python code that ends another of the call's
  // attempts: walk a copy.
  std::vector<PendingEffect*> pending = source.pending;
  for (PendingEffect* effect : pending) {
    if (std::find(source.pending.begin(), source.pending.end(), effect) != source.pending.end()) {
      effect->call_cancelled();
    }
  }
}

namespace {

// The effect is called, and its task's first step run, with no exception
// of the caller's being handled, as in a task of its own: an `except` block
// of the coroutine that called execute_async is not the effect's.
// What the caller handles is the innermost entry of the thread's stack of
// handled exceptions (the calling coroutine's own; the thread's when no
// coroutine runs). When it is empty, CPython shows the nearest outer entry,
// which belongs to the frames around the loop (a loop run inside an `except`
// block) and is seen by every task of that loop alike: it is left alone.
// Only an exception the innermost entry held itself is cleared and put back
// after; writing an outer one back into it would give that exception to the
// calling coroutine for the rest of its life. (The one object held by both
// entries at once reads as the outer one's, and is seen through it.)
class NoHandledException {
 public:
  NoHandledException() noexcept : saved_(PyErr_GetHandledException()) {
    if (saved_ == nullptr) return;
    PyErr_SetHandledException(nullptr);
    PyObject* outer = PyErr_GetHandledException();
    if (outer == saved_) Py_CLEAR(saved_);  // the innermost entry was empty: nothing of the caller's
    Py_XDECREF(outer);
  }
  ~NoHandledException() {
    if (saved_ == nullptr) return;
    PyErr_SetHandledException(saved_);
    Py_DECREF(saved_);
  }
  NoHandledException(const NoHandledException&) = delete;
  NoHandledException& operator=(const NoHandledException&) = delete;

 private:
  PyObject* saved_;
};

PyObject* first_step_started(PyObject* capsule, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto& [inbox, sender] = capsule_value<std::pair<InboxRef, OneShotSender<bool>>>(capsule);
    LoopTurn turn(*inbox);  // the call task woken here runs before the effect's step does
    sender.send(true);
    Py_RETURN_NONE;
  });
}

PyMethodDef first_step_started_def = {"_varn_first_step", first_step_started, METH_NOARGS, nullptr};

// Queues, on the loop, a callback that tells `first_step` when the loop runs
// it: just before the first step of the task created next.
void queue_first_step_signal(const AsyncioNames& names, StartEffect& start, OneShotSender<bool> first_step) {
  PyRef capsule = make_capsule(
      std::make_unique<std::pair<InboxRef, OneShotSender<bool>>>(start.inbox, std::move(first_step)));
  PyRef signal = capsule ? bound_function(&first_step_started_def, capsule.get()) : PyRef();
  PyRef queued = signal ? call_method(start.source->loop.get(), names.call_soon, signal.get()) : PyRef();
  if (!queued) PyErr_Clear();  // the attempt's deadline then counts from its start
}

// The effect forked and this is the child (in_forked_child): what the
// effect returned is not run here, and the child's awaitable fails at once.
// KeyboardInterrupt or SystemExit that the effect raised here still stops
// the child.
void end_in_forked_child(StartEffect& start, OneShotSender<bool>& first_step, PyRef awaitable) {
  const AsyncioNames* names = asyncio_names();
  if (!awaitable) {
    if (stopping_error_set()) {
      hold_loop_interrupt();
    } else {
      PyErr_Clear();
    }
  } else if (names != nullptr) {
    PyRef closed = call_method(awaitable.get(), names->close);  // a coroutine never started: no warning
    if (!closed) PyErr_Clear();
  }
  leave_to_parent(first_step);
  settle(start, start.sender, std::nullopt);
}

// On the loop: calls the effect in its own context, wraps its awaitable,
// starts it as a task in a copy of that context and hooks the task's end.
// Any failure is sent as the attempt's result.
void start_attempt(StartEffect& start) {
  if (start.source->cancelled) {  // the call was cancelled before its attempt reached the loop
    start.interrupt->cancelled.store(true, std::memory_order_release);
    return;
  }
  NoHandledException no_handled_exception;
  OneShotSender<bool> first_step = std::move(start.first_step);  // dropped here unless queued
  const AsyncioNames* names = asyncio_names();
  if (names == nullptr) {
    start.sender.send(failed_attempt(kCallbackRaised, take_python_error_text()));
    return;
  }
  const EffectSource& source = *start.source;
  // The attempt's own context, a copy of the one captured by execute_async
  // (nothing leaks between attempts or calls): the effect is called in it,
  // and its task runs in a copy of it. A guarded attempt marks it as inside
  // the effect first, so that the body of an effect written as a plain
  // function counts as inside the effect too, and so does the task: a
  // coroutine (the usual awaitable) needs no wrapper then; anything else is
  // wrapped by the guard's coroutine, which awaits it (or fails, in the task).
  PyRef context = call_method(source.context.get(), names->copy);
  if (context && source.guarded) {
    PyRef token = call_method(context.get(), names->run, names->mark_in_effect, Py_True);
    if (!token) context = PyRef();
  }
  PyRef number = context ? PyRef::steal(PyLong_FromUnsignedLong(start.attempt)) : PyRef();
  PyRef awaitable = number ? call_method(context.get(), names->run, source.effect.get(), number.get()) : PyRef();
  if (in_forked_child(source)) {
    end_in_forked_child(start, first_step, std::move(awaitable));
    return;
  }
  if (!awaitable && stopping_error_set()) {
    interrupt_attempt(start);
    return;
  }
  if (awaitable && source.guarded && Py_TYPE(awaitable.get()) != reinterpret_cast<PyTypeObject*>(names->coroutine_type)) {
    awaitable = guard_effect_coroutine(awaitable.get());
  }
  if (!awaitable) {
    start.sender.send(failed_attempt(kCallbackRaised, take_python_error_text()));
    return;
  }
  if (first_step.receiver_alive()) queue_first_step_signal(*names, start, std::move(first_step));
  PyRef task = source.guarded ? call_method(context.get(), names->run, source.create_task.get(), awaitable.get())
                              : call_method(context.get(), names->run, names->ensure_future, awaitable.get());
  if (!task && stopping_error_set()) {  // a task factory ran the first step (an eager one), which stopped the program
    interrupt_attempt(start);
    return;
  }
  if (task && source.eager_step && run_first_step(*names, source.loop.get(), task.get())) {
    if (PyErr_Occurred() != nullptr) {  // KeyboardInterrupt or SystemExit
      interrupt_attempt(start);
      // Raised from here: not an exception the task's owner never retrieved.
      if (PyObject_SetAttrString(task.get(), "_log_traceback", Py_False) < 0) PyErr_Clear();
      return;
    }
    PyRef done = call_method(task.get(), names->done);
    if (!done) PyErr_Clear();
    const bool forked = in_forked_child(source);  // the effect forked in that step: this is the child
    if (forked) fail_in_forked_child(source, start.flow_step);
    if (done.get() == Py_True) {  // done in its first step: no hand-off at all
      settle(start, start.sender, task_result(task.get(), forked ? nullptr : &start.sender));
      return;
    }
  }
  auto owned = std::make_unique<PendingEffect>(start);
  PendingEffect& pending = *owned;
  PyRef capsule = task ? make_capsule(std::move(owned)) : PyRef();
  PyRef done = capsule ? bound_function(&effect_task_done_def, capsule.get()) : PyRef();
  PyRef added = done ? call_method(task.get(), names->add_done_callback, done.get()) : PyRef();
  if (!added) {
    std::string text = take_python_error_text();
    if (capsule) {
      pending.fail(kAwaitFailed, std::move(text));
    } else {
      owned->fail(kAwaitFailed, std::move(text));
    }
    return;
  }
  pending.hold(std::move(task));
}

// An attempt posted by a worker (a flow step's call task).
class PostedAttempt final : public LoopWork {
 public:
  explicit PostedAttempt(StartEffect start) noexcept : start_(std::move(start)) {}
  void run_on_loop() override { start_attempt(start_); }

 private:
  StartEffect start_;
};

}  // namespace

Task<AttemptResult> AsyncEffectBridge::run_attempt(uint32_t attempt) {
  auto [sender, receiver] = make_oneshot<AttemptResult>();
  auto interrupt = std::make_shared<AttemptInterrupt>();
  StartEffect start{source_, attempt, std::move(sender), inbox_, interrupt, {}, step_hold_, !step_hold_.expired()};
  // Where the loop cannot run the first step at once, the attempt's deadline
  // counts from when that step starts: the wait for the loop's next turn is
  // not the attempt's.
  detail::TaskContext* task = detail::TaskContext::current();
  detail::DeadlineControl* deadline = !source_->eager_step && task != nullptr ? task->deadline() : nullptr;
  std::optional<OneShotReceiver<bool>> first_step;
  if (deadline != nullptr) {
    auto [step_sender, step_receiver] = make_oneshot<bool>();
    start.first_step = std::move(step_sender);
    first_step.emplace(std::move(step_receiver));
    deadline->hold();
  }
  if (inbox_->serving() && !inbox_->closed()) {
    start_attempt(start);  // on the loop's thread, in its turn
  } else {
    std::unique_ptr<LoopWork> work = std::make_unique<PostedAttempt>(std::move(start));
    if (!inbox_->post(work)) co_return failed_attempt(kCallbackRaised, "RuntimeError: Event loop is closed");
  }
  if (first_step) {
    (void)co_await *first_step;  // dropped: the step never runs (the loop closed, or no signal was queued)
    deadline->restart();
  }
  std::optional<AttemptResult> result = co_await receiver;
  if (result) co_return std::move(*result);
  if (interrupt->cancelled.load(std::memory_order_acquire)) throw CallCancelled();
  if (interrupt->raised.load(std::memory_order_acquire)) {
    interrupt_ = std::move(interrupt->exception);
    throw Interrupted();
  }
  // The loop dropped the scheduled work (closed before running it or while
  // its task was pending).
  constexpr const char* kDropped = "the event loop closed before the effect's task ended";
  if (inbox_->serving()) co_return failed_attempt(kAwaitFailed, cancelled_text(kDropped));
  WorkerGil gil;  // parks this worker for good at the program's end
  co_return failed_attempt(kAwaitFailed, cancelled_text(kDropped));
}

}  // namespace varn::python
