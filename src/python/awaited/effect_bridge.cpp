#include "python/awaited/effect_bridge.h"

#include <optional>
#include <string>
#include <utility>

#include "python/awaited/async_guard.h"
#include "python/awaited/asyncio_names.h"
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

// KeyboardInterrupt or SystemExit is set: the program is being stopped.
bool stopping_error_set() noexcept {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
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
};

// The effect raised KeyboardInterrupt or SystemExit (set as the error): the
// call ends as a cancelled one does and the exception goes on. The attempt
// keeps a copy for the call's future and drops its channel, which wakes the
// call's task to see it; the error itself is held for the method or loop
// callback that Python called here, which raises it.
void interrupt_attempt(StartEffect& start) {
  hold_loop_interrupt();
  if (loop_interrupt::held != nullptr) start.interrupt->exception = GilRef(PyRef::borrow(loop_interrupt::held));
  start.interrupt->raised.store(true, std::memory_order_release);
  OneShotSender<AttemptResult> dropped = std::move(start.sender);
}

// An effect task on the loop, owned by its done-callback (a capsule): it
// holds the task until it is done, so that asyncio does not lose it while
// pending, and the sender for its result. Loop thread, lock held.
class PendingEffect final : public PendingOnLoop {
 public:
  PendingEffect(OneShotSender<AttemptResult> sender, InboxRef inbox) noexcept
      : sender_(std::move(sender)), inbox_(std::move(inbox)) {}
  ~PendingEffect() override { inbox_->unlist(*this); }

  void hold(PyRef task) {
    task_ = GilRef(std::move(task));
    inbox_->list(*this);
  }
  void loop_closed() override {
    OneShotSender<AttemptResult> dropped = std::move(sender_);  // closed: the work was dropped
    GilRef task = std::move(task_);
    if (task.get() != nullptr) retire_pending_task(task.get());  // goes quietly: no "never awaited"
  }
  void task_done(PyObject* task);
  void fail(std::string_view prefix, std::string text) { sender_.send(failed_attempt(prefix, std::move(text))); }

 private:
  OneShotSender<AttemptResult> sender_;
  InboxRef inbox_;
  GilRef task_;
};

PyObject* effect_task_done(PyObject* capsule, PyObject* task) {
  return guarded([&]() -> PyObject* {
    capsule_value<PendingEffect>(capsule).task_done(task);
    Py_RETURN_NONE;
  });
}

PyMethodDef effect_task_done_def = {"_varn_effect_done", effect_task_done, METH_O, nullptr};

// The result of a done effect task, or none when the attempt was dropped
// (its result is read all the same, so that asyncio reports no exception
// that nobody took).
std::optional<AttemptResult> task_result(PyObject* task, const OneShotSender<AttemptResult>& sender) {
  const AsyncioNames* names = asyncio_names();
  // result() raises the task's exception, or its cancellation error.
  PyRef value = names != nullptr ? call_method(task, names->result) : PyRef();
  std::string raised = value ? std::string() : take_python_error_text();
  if (!sender.receiver_alive()) return std::nullopt;
  if (!value) {
    if (raised == "CancelledError: ") raised = "CancelledError: the effect's task was cancelled";
    return failed_attempt(kAwaitFailed, std::move(raised));
  }
  auto decoded = decode_attempt_result(value.get());
  if (!decoded) return failed_attempt("effect result is not a valid attempt result: ", std::move(decoded.error()));
  return std::move(*decoded);
}

void PendingEffect::task_done(PyObject* task) {
  LoopTurn turn(*inbox_);  // the call task woken here runs at the end of this callback
  inbox_->unlist(*this);
  GilRef held = std::move(task_);
  if (auto result = task_result(task, sender_)) sender_.send(std::move(*result));
}

// What the loop does with an exception that came out of one of its
// callbacks: hands it to the loop's exception handler. Takes the error set.
void report_to_loop(const AsyncioNames& names, PyObject* loop, PyObject* handle, PyObject* callback) {
  PyRef exception = take_python_exception();
  PyRef message = exception ? PyRef::steal(PyUnicode_FromFormat("Exception in callback %R", callback)) : PyRef();
  PyRef report = message ? PyRef::steal(Py_BuildValue("{s:O,s:O,s:O}", "message", message.get(), "exception",
                                                      exception.get(), "handle", handle))
                         : PyRef();
  PyRef reported = report ? call_method(loop, names.call_exception_handler, report.get()) : PyRef();
  if (!reported) PyErr_Clear();
}

// Runs the first step of `task`, just created on `loop`, here and now, as an
// eager task does: the step is the handle that creating the task queued last
// on the loop's ready queue, run as the loop runs its handles (an exception
// of the step goes to the loop's exception handler), with the task that is running
// now (the caller of execute_async) set aside meanwhile. Called only when the
// loop makes its tasks itself (no task factory): a task's only queued step
// before it started is its first one. False (nothing changed, no error set)
// when the loop's last handle is not that step.
bool run_first_step(const AsyncioNames& names, const EagerStepNames& eager, PyObject* loop, PyObject* task) {
  PyRef current = PyRef::steal(PyObject_CallFunctionObjArgs(names.current_task, loop, nullptr));
  PyRef ready = current ? PyRef::steal(PyObject_GetAttr(loop, names.ready)) : PyRef();
  PyRef handle = ready ? call_method(ready.get(), names.pop) : PyRef();
  if (!handle) {
    PyErr_Clear();
    return false;
  }
  PyRef callback, owner, args, context;
  if (Py_TYPE(handle.get()) == reinterpret_cast<PyTypeObject*>(eager.handle_type)) {
    callback = PyRef::steal(PyObject_GetAttr(handle.get(), names.callback));
    owner = callback ? PyRef::steal(PyObject_GetAttr(callback.get(), names.self)) : PyRef();
    args = owner ? PyRef::steal(PyObject_GetAttr(handle.get(), names.args)) : PyRef();
    context = args ? PyRef::steal(PyObject_GetAttr(handle.get(), names.context)) : PyRef();
  }
  bool ours = context && owner.get() == task && PyTuple_Check(args.get()) && PyTuple_Size(args.get()) == 0;
  PyRef left = ours && current.get() != Py_None
                   ? PyRef::steal(PyObject_CallFunctionObjArgs(eager.leave_task, loop, current.get(), nullptr))
                   : PyRef::borrow(Py_None);
  if (!ours || !left) {
    PyErr_Clear();
    PyRef back = call_method(ready.get(), names.append, handle.get());  // put back where it was
    if (!back) PyErr_Clear();
    return false;
  }
  // As the loop runs a handle: KeyboardInterrupt and SystemExit come out
  // (the task is done with them) and stay set for the caller; any other
  // exception of the step goes to the loop's exception handler.
  PyRef stepped = call_method(context.get(), names.run, callback.get());
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  if (!stepped) {
    if (stopping_error_set()) {
      PyErr_Fetch(&type, &value, &traceback);
    } else {
      report_to_loop(names, loop, handle.get(), callback.get());
    }
  }
  if (current.get() != Py_None) {
    PyRef entered = PyRef::steal(PyObject_CallFunctionObjArgs(eager.enter_task, loop, current.get(), nullptr));
    if (!entered) PyErr_Clear();
  }
  if (type != nullptr) PyErr_Restore(type, value, traceback);
  return true;
}

// The effect is called, and its task's first step run, with no exception
// being handled, as in a task of its own: an `except` block around
// execute_async is not the effect's. The caller's state comes back after.
class NoHandledException {
 public:
  NoHandledException() noexcept : saved_(PyErr_GetHandledException()) {
    if (saved_ != nullptr) PyErr_SetHandledException(nullptr);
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

// On the loop: calls the effect in its own context, wraps its awaitable,
// starts it as a task in a copy of that context and hooks the task's end.
// Any failure is sent as the attempt's result.
void start_attempt(StartEffect& start) {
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
  const EagerStepNames* eager = source.eager_step ? eager_step_names() : nullptr;
  if (task && eager != nullptr && run_first_step(*names, *eager, source.loop.get(), task.get())) {
    if (PyErr_Occurred() != nullptr) {  // KeyboardInterrupt or SystemExit
      interrupt_attempt(start);
      // Raised from here: not an exception the task's owner never retrieved.
      if (PyObject_SetAttrString(task.get(), "_log_traceback", Py_False) < 0) PyErr_Clear();
      return;
    }
    PyRef done = call_method(task.get(), names->done);
    if (!done) PyErr_Clear();
    if (done.get() == Py_True) {  // done in its first step: no hand-off at all
      if (auto result = task_result(task.get(), start.sender)) start.sender.send(std::move(*result));
      return;
    }
  }
  auto owned = std::make_unique<PendingEffect>(std::move(start.sender), start.inbox);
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
  StartEffect start{source_, attempt, std::move(sender), inbox_, interrupt, {}};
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
