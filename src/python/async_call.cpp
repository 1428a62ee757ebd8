#include "python/async_call.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/active_flow.h"
#include "python/async_guard.h"
#include "python/convert.h"
#include "python/core_error.h"
#include "python/worker_gil.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "support/internal_error.h"

namespace varn::python {
namespace {

constexpr std::string_view kAwaitFailed = "awaiting async effect result failed: ";
constexpr std::string_view kCallbackRaised = "async effect callback raised: ";

// asyncio and contextvars pieces, looked up once (interpreter lock held).
struct AsyncioNames {
  PyObject* get_running_loop = nullptr;
  PyObject* ensure_future = nullptr;
  PyObject* cancelled_error = nullptr;
  PyObject* copy_context = nullptr;
  PyObject* mark_in_effect = nullptr;  // the guard variable's `set`
  PyObject* coroutine_type = nullptr;
  // Method names, interned.
  PyObject* call_soon_threadsafe = nullptr;
  PyObject* create_future = nullptr;
  PyObject* create_task = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* run = nullptr;
  PyObject* copy = nullptr;
  PyObject* result = nullptr;
  PyObject* done = nullptr;
  PyObject* set_result = nullptr;
  PyObject* set_exception = nullptr;
  PyObject* cancelled = nullptr;
  PyObject* close = nullptr;
};

const AsyncioNames* asyncio_names() {
  static AsyncioNames* ready = nullptr;
  if (ready != nullptr) return ready;
  // Where each piece comes from: an attribute of a module, or a method name
  // interned here.
  enum class From { asyncio, contextvars, types, name };
  struct Piece {
    PyObject* AsyncioNames::*member;
    From from;
    const char* text;
  };
  static constexpr Piece kPieces[] = {
      {&AsyncioNames::get_running_loop, From::asyncio, "get_running_loop"},
      {&AsyncioNames::ensure_future, From::asyncio, "ensure_future"},
      {&AsyncioNames::cancelled_error, From::asyncio, "CancelledError"},
      {&AsyncioNames::copy_context, From::contextvars, "copy_context"},
      {&AsyncioNames::coroutine_type, From::types, "CoroutineType"},
      {&AsyncioNames::call_soon_threadsafe, From::name, "call_soon_threadsafe"},
      {&AsyncioNames::create_future, From::name, "create_future"},
      {&AsyncioNames::create_task, From::name, "create_task"},
      {&AsyncioNames::add_done_callback, From::name, "add_done_callback"},
      {&AsyncioNames::run, From::name, "run"},
      {&AsyncioNames::copy, From::name, "copy"},
      {&AsyncioNames::result, From::name, "result"},
      {&AsyncioNames::done, From::name, "done"},
      {&AsyncioNames::set_result, From::name, "set_result"},
      {&AsyncioNames::set_exception, From::name, "set_exception"},
      {&AsyncioNames::cancelled, From::name, "cancelled"},
      {&AsyncioNames::close, From::name, "close"},
  };
  PyRef modules[3];
  const char* module_names[] = {"asyncio", "contextvars", "types"};
  for (std::size_t i = 0; i < std::size(modules); ++i) {
    if (!(modules[i] = PyRef::steal(PyImport_ImportModule(module_names[i])))) return nullptr;
  }
  auto names = std::make_unique<AsyncioNames>();
  // On a failure the pieces found so far stay referenced; a later call tries
  // again, with the Python error of this one set.
  for (const Piece& piece : kPieces) {
    PyObject* value = nullptr;
    if (piece.from == From::name) {
      value = PyUnicode_InternFromString(piece.text);
    } else {
      value = PyObject_GetAttrString(modules[static_cast<std::size_t>(piece.from)].get(), piece.text);
    }
    if (value == nullptr) return nullptr;
    names.get()->*piece.member = value;
  }
  names->mark_in_effect = in_effect_setter().release();
  if (names->mark_in_effect == nullptr) return nullptr;
  ready = names.release();
  return ready;
}

// obj.name(args...), the name interned.
template <typename... Args>
PyRef call_method(PyObject* object, PyObject* name, Args... args) {
  return PyRef::steal(PyObject_CallMethodObjArgs(object, name, args..., nullptr));
}

// A native value handed to Python callbacks: a capsule owning a T.
template <typename T>
constexpr const char* kCapsuleName = "varn_core.native";

template <typename T>
PyRef make_capsule(std::unique_ptr<T> value) {
  PyRef capsule = PyRef::steal(PyCapsule_New(value.get(), kCapsuleName<T>, [](PyObject* object) {
    delete static_cast<T*>(PyCapsule_GetPointer(object, kCapsuleName<T>));
  }));
  if (capsule) value.release();
  return capsule;
}

template <typename T>
T& capsule_value(PyObject* capsule) {
  return *static_cast<T*>(PyCapsule_GetPointer(capsule, kCapsuleName<T>));
}

// A function object calling `def` with `capsule` as its first argument.
PyRef bound_function(PyMethodDef* def, PyObject* capsule) { return PyRef::steal(PyCFunction_New(def, capsule)); }

AttemptResult failed_attempt(std::string_view prefix, std::string text) {
  AttemptError error;
  error.message = std::string(prefix) + std::move(text);
  return error;
}

// The text of a new CancelledError, for work the loop dropped.
std::string cancelled_text() {
  const AsyncioNames* names = asyncio_names();
  if (names == nullptr) return take_python_error_text();
  PyRef error = PyRef::steal(PyObject_CallNoArgs(names->cancelled_error));
  if (!error) return take_python_error_text();
  return exception_text(error.get());
}

// ---------------------------------------------------------------------------
// Starting an attempt on the loop.
//
// Every Python step of an attempt runs on the loop's thread, which holds the
// interpreter lock anyway while it runs callbacks: the effect is called
// there, its awaitable becomes a task there, and the task's result is read
// there. The run time's workers only queue the request (no interpreter
// lock), so they never contend with the loop for the lock; and an effect
// written as a plain function runs on the thread of its event loop, where
// asyncio.create_task and friends work.

// What the attempts of one call need on the loop (read under the lock).
struct EffectSource {
  GilRef effect;
  GilRef context;      // captured by execute_async; each task runs in a copy
  GilRef create_task;  // the loop's bound create_task
  bool guarded;
};

// One attempt to start.
struct StartEffect {
  std::shared_ptr<const EffectSource> source;
  uint32_t attempt;
  OneShotSender<AttemptResult> sender;
};

// Reads a finished effect task and sends its result.
PyObject* effect_task_done(PyObject* capsule, PyObject* task);
PyMethodDef effect_task_done_def = {"_varn_effect_done", effect_task_done, METH_O, nullptr};

// On the loop: calls the effect in its own context, wraps its awaitable,
// starts it as a task in a copy of the captured context and hooks the task's
// end. Any failure is sent as the attempt's result.
void start_attempt(StartEffect& start) {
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
  if (awaitable && source.guarded && Py_TYPE(awaitable.get()) != reinterpret_cast<PyTypeObject*>(names->coroutine_type)) {
    awaitable = guard_effect_coroutine(awaitable.get());
  }
  if (!awaitable) {
    start.sender.send(failed_attempt(kCallbackRaised, take_python_error_text()));
    return;
  }
  PyRef task = source.guarded ? call_method(context.get(), names->run, source.create_task.get(), awaitable.get())
                              : call_method(context.get(), names->run, names->ensure_future, awaitable.get());
  PyRef capsule = task ? make_capsule(std::make_unique<OneShotSender<AttemptResult>>(std::move(start.sender)))
                       : PyRef();
  PyRef done = capsule ? bound_function(&effect_task_done_def, capsule.get()) : PyRef();
  PyRef added = done ? call_method(task.get(), names->add_done_callback, done.get()) : PyRef();
  if (!added) {
    std::string text = take_python_error_text();
    OneShotSender<AttemptResult>& sender =
        capsule ? capsule_value<OneShotSender<AttemptResult>>(capsule.get()) : start.sender;
    sender.send(failed_attempt(kAwaitFailed, std::move(text)));
  }
}

PyObject* effect_task_done(PyObject* capsule, PyObject* task) {
  GilHeldScope holding;
  auto& sender = capsule_value<OneShotSender<AttemptResult>>(capsule);
  const AsyncioNames* names = asyncio_names();
  // result() raises the task's exception, or its cancellation error; read
  // either way, so that asyncio does not report an exception nobody took.
  PyRef value = names != nullptr ? call_method(task, names->result) : PyRef();
  std::string raised = value ? std::string() : take_python_error_text();
  if (!sender.receiver_alive()) Py_RETURN_NONE;  // the attempt was dropped: its result is not decoded
  AttemptResult result = [&]() -> AttemptResult {
    if (!value) return failed_attempt(kAwaitFailed, std::move(raised));
    auto decoded = decode_attempt_result(value.get());
    if (!decoded) return failed_attempt("effect result is not a valid attempt result: ", std::move(decoded.error()));
    return std::move(*decoded);
  }();
  sender.send(std::move(result));
  Py_RETURN_NONE;
}

// start_attempt as a loop callback (loops without an inbox).
PyObject* start_attempt_callback(PyObject* capsule, PyObject*) {
  GilHeldScope holding;
  start_attempt(capsule_value<StartEffect>(capsule));
  Py_RETURN_NONE;
}
PyMethodDef start_attempt_def = {"_varn_start_attempt", start_attempt_callback, METH_NOARGS, nullptr};

// ---------------------------------------------------------------------------
// The per-loop inbox: work that reaches the loop from the run time's workers
// (an attempt to start, a call's outcome to hand over) queues here and wakes
// the loop once per burst through an eventfd registered once with
// loop.add_reader, without the interpreter lock. A loop without readers gets
// call_soon_threadsafe instead.
//
// Closing the loop closes its inbox (the loop's close is wrapped): what is
// queued is dropped on the spot and later posts are refused, so nothing
// (a one-shot sender, a flow's slot) waits forever in a loop that will never
// drain it.

struct CallDelivery;
void resolve(CallDelivery& delivery);

struct LoopInbox {
  int fd = -1;
  std::mutex mutex;
  std::vector<StartEffect> starts;
  std::vector<std::unique_ptr<CallDelivery>> outcomes;
  bool signaled = false;
  bool closed = false;

  ~LoopInbox() {
    if (fd >= 0) ::close(fd);
  }

  // Queues `item` (moved from only when queued); the first item of a burst
  // wakes the loop. False when the loop is closed. Any thread, with or
  // without the interpreter lock.
  template <typename Item>
  bool post(Item& item) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      if constexpr (std::is_same_v<Item, StartEffect>) {
        starts.push_back(std::move(item));
      } else {
        outcomes.push_back(std::move(item));
      }
      wake = !std::exchange(signaled, true);
    }
    if (wake) {
      const uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
    return true;
  }

  // Takes what is queued; with `close`, refuses everything afterwards.
  void take(std::vector<StartEffect>& taken_starts, std::vector<std::unique_ptr<CallDelivery>>& taken_outcomes,
            bool close) {
    std::lock_guard lock(mutex);
    taken_starts.swap(starts);
    taken_outcomes.swap(outcomes);
    signaled = false;
    closed = closed || close;
  }
};

using InboxRef = std::shared_ptr<LoopInbox>;

// The loop's reader: takes everything queued and handles it on the loop.
PyObject* drain_inbox(PyObject* capsule, PyObject*) {
  GilHeldScope holding;
  auto& inbox = *capsule_value<InboxRef>(capsule);
  uint64_t count = 0;
  (void)!::read(inbox.fd, &count, sizeof count);
  std::vector<StartEffect> starts;
  std::vector<std::unique_ptr<CallDelivery>> outcomes;
  inbox.take(starts, outcomes, false);
  for (StartEffect& start : starts) start_attempt(start);
  for (auto& outcome : outcomes) resolve(*outcome);
  Py_RETURN_NONE;
}

PyMethodDef drain_inbox_def = {"_varn_drain", drain_inbox, METH_NOARGS, nullptr};

// The wrapper installed as the loop's `close`: the class's close, then the
// inbox closed and what it held dropped (one-shot senders close, flow slots
// are released). Holds the loop weakly: the loop's dict holds the wrapper.
struct CloseHook {
  InboxRef inbox;
  PyRef loop;  // a weak reference
};

PyObject* close_loop(PyObject* capsule, PyObject*) {
  GilHeldScope holding;
  auto& hook = capsule_value<CloseHook>(capsule);
  PyObject* loop = PyWeakref_GetObject(hook.loop.get());  // borrowed
  if (loop == nullptr) return nullptr;
  if (loop != Py_None) {
    const AsyncioNames* names = asyncio_names();
    if (names == nullptr) return nullptr;
    PyRef closed = call_method(reinterpret_cast<PyObject*>(Py_TYPE(loop)), names->close, loop);
    if (!closed) return nullptr;  // a running loop refuses: nothing changes
  }
  std::vector<StartEffect> starts;
  std::vector<std::unique_ptr<CallDelivery>> outcomes;
  hook.inbox->take(starts, outcomes, true);
  Py_RETURN_NONE;  // the dropped work is destroyed here, with the lock held
}

PyMethodDef close_loop_def = {"close", close_loop, METH_NOARGS, nullptr};

// The loop's inbox, made on first use; none when the loop takes no readers
// or no attributes (then every hand-over is a call_soon_threadsafe).
InboxRef inbox_for(PyObject* loop) {
  static PyObject* name = PyUnicode_InternFromString("_varn_inbox");
  if (name == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (PyRef found = PyRef::steal(PyObject_GetAttr(loop, name))) {
    if (PyCapsule_IsValid(found.get(), kCapsuleName<InboxRef>)) return capsule_value<InboxRef>(found.get());
    return nullptr;  // refused before
  }
  PyErr_Clear();
  const AsyncioNames* names = asyncio_names();
  if (names == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  auto inbox = std::make_shared<LoopInbox>();
  inbox->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  PyRef capsule = inbox->fd >= 0 ? make_capsule(std::make_unique<InboxRef>(inbox)) : PyRef();
  PyRef drain = capsule ? bound_function(&drain_inbox_def, capsule.get()) : PyRef();
  PyRef weak_loop = drain ? PyRef::steal(PyWeakref_NewRef(loop, nullptr)) : PyRef();
  PyRef hook = weak_loop ? make_capsule(std::make_unique<CloseHook>(CloseHook{inbox, std::move(weak_loop)})) : PyRef();
  PyRef close = hook ? bound_function(&close_loop_def, hook.get()) : PyRef();
  PyRef added = close ? PyRef::steal(PyObject_CallMethod(loop, "add_reader", "iO", inbox->fd, drain.get())) : PyRef();
  if (!added || PyObject_SetAttr(loop, names->close, close.get()) < 0 ||
      PyObject_SetAttr(loop, name, capsule.get()) < 0) {
    PyErr_Clear();
    if (added) {
      PyRef removed = PyRef::steal(PyObject_CallMethod(loop, "remove_reader", "i", inbox->fd));
      if (!removed) PyErr_Clear();
      if (PyObject_DelAttr(loop, names->close) < 0) PyErr_Clear();
    }
    if (PyObject_SetAttr(loop, name, Py_None) < 0) PyErr_Clear();  // do not try again on this loop
    return nullptr;
  }
  return inbox;
}

// ---------------------------------------------------------------------------
// The asynchronous effect bridge: one effect reference per call.

class AsyncEffectBridge final : public Effect {
 public:
  AsyncEffectBridge(std::shared_ptr<const EffectSource> source, GilRef loop, InboxRef inbox) noexcept
      : source_(std::move(source)), loop_(std::move(loop)), inbox_(std::move(inbox)) {}

  Task<AttemptResult> run_attempt(uint32_t attempt) override {
    auto [sender, receiver] = make_oneshot<AttemptResult>();
    if (auto failed = schedule(StartEffect{source_, attempt, std::move(sender)})) co_return std::move(*failed);
    std::optional<AttemptResult> result = co_await receiver;
    if (result) co_return std::move(*result);
    // The loop dropped the scheduled work (closed before running it).
    WorkerGil gil;
    if (!gil.ok()) co_return failed_attempt(kAwaitFailed, "the interpreter is shutting down");
    co_return failed_attempt(kAwaitFailed, cancelled_text());
  }

  PyObject* loop() const noexcept { return loop_.get(); }
  LoopInbox* inbox() const noexcept { return inbox_.get(); }

 private:
  // Hands the attempt to the loop; the failed attempt when the loop refuses
  // it (closed).
  std::optional<AttemptResult> schedule(StartEffect start) {
    if (inbox_) {
      if (inbox_->post(start)) return std::nullopt;
      return failed_attempt(kCallbackRaised, "RuntimeError: Event loop is closed");
    }
    WorkerGil gil;
    if (!gil.ok()) return failed_attempt(kCallbackRaised, "the interpreter is shutting down");
    const AsyncioNames* names = asyncio_names();
    if (names == nullptr) return failed_attempt(kCallbackRaised, take_python_error_text());
    PyRef capsule = make_capsule(std::make_unique<StartEffect>(std::move(start)));
    PyRef callback = capsule ? bound_function(&start_attempt_def, capsule.get()) : PyRef();
    PyRef handle = callback ? call_method(loop_.get(), names->call_soon_threadsafe, callback.get()) : PyRef();
    if (!handle) return failed_attempt(kCallbackRaised, take_python_error_text());
    return std::nullopt;
  }

  std::shared_ptr<const EffectSource> source_;
  GilRef loop_;
  InboxRef inbox_;
};

// ---------------------------------------------------------------------------
// The call's task and its future.

struct AsyncCall {
  AsyncEffectBridge bridge;
  GilRef future;
};

// What reaches the loop at the end of a call.
struct CallDelivery {
  std::optional<CallOutcome> outcome;
  std::string internal_failure;  // when there is no outcome
  GilRef future;
  // A flow step: whether it was substituted, and the slot it holds until
  // the dict is built (released with the delivery, whatever became of it).
  std::optional<bool> replayed;
  std::optional<ActiveFlowGuard> flow;
  LoopClaim claim;  // the loop's claim on the slot, released with it
};

PyObject* resolve_future(PyObject* capsule, PyObject*);
PyMethodDef resolve_future_def = {"_varn_resolve", resolve_future, METH_NOARGS, nullptr};

void set_future(PyObject* future, PyObject* method, PyObject* value) {
  PyRef done = call_method(future, method, value);
  if (!done) PyErr_Clear();
}

// On the loop: builds the outcome dict and resolves the future, unless it
// is done (cancelled) already.
PyObject* resolve_future(PyObject* capsule, PyObject*) {
  GilHeldScope holding;
  resolve(capsule_value<CallDelivery>(capsule));
  Py_RETURN_NONE;
}

void resolve(CallDelivery& delivery) {
  const AsyncioNames* names = asyncio_names();
  if (names == nullptr) {
    PyErr_Clear();
    return;
  }
  PyObject* future = delivery.future.get();
  PyRef done = call_method(future, names->done);
  if (!done || done.get() == Py_True) {
    PyErr_Clear();
    return;
  }
  if (!delivery.outcome) {
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(delivery.internal_failure.data(),
                                                          static_cast<Py_ssize_t>(delivery.internal_failure.size())));
    PyRef error = text ? call_one(async_internal_failure_type(), text.get()) : PyRef();
    if (!error) {
      PyErr_Clear();
      return;
    }
    set_future(future, names->set_exception, error.get());
    return;
  }
  auto dict = delivery.replayed ? step_outcome_to_py(*delivery.outcome, *delivery.replayed)
                                : outcome_to_py(*delivery.outcome);
  if (dict) {
    set_future(future, names->set_result, dict->get());
    return;
  }
  PyRef error = raise_core_error(error_code_text(dict.error().code), dict.error().message);
  if (!error) {
    PyErr_Clear();
    return;
  }
  set_future(future, names->set_exception, error.get());
}

// Hands the end of a call to the loop. A closed loop has nobody waiting: the
// delivery is dropped here (a flow's slot with it).
void deliver(AsyncCall& call, std::optional<CallOutcome> outcome, std::string internal_failure,
             std::optional<bool> replayed = std::nullopt, std::optional<ActiveFlowGuard> flow = std::nullopt,
             LoopClaim claim = {}) {
  auto delivery = std::make_unique<CallDelivery>(CallDelivery{std::move(outcome), std::move(internal_failure),
                                                              std::move(call.future), replayed, std::move(flow),
                                                              std::move(claim)});
  if (LoopInbox* inbox = call.bridge.inbox()) {
    (void)inbox->post(delivery);  // no interpreter lock needed: the loop builds the dict
    return;
  }
  WorkerGil gil;
  if (!gil.ok()) return;
  const AsyncioNames* names = asyncio_names();
  PyRef capsule = make_capsule(std::move(delivery));
  PyRef resolve = capsule ? bound_function(&resolve_future_def, capsule.get()) : PyRef();
  PyRef scheduled =
      resolve && names != nullptr ? call_method(call.bridge.loop(), names->call_soon_threadsafe, resolve.get()) : PyRef();
  if (!scheduled) PyErr_Clear();
}

Task<void> run_call(std::shared_ptr<Engine> engine, std::shared_ptr<ActiveFlowSlot> slot, Request request,
                    std::shared_ptr<AsyncCall> call, std::optional<std::string> idempotency_key, LoopClaim claim) {
  try {
    {
      // Admission: wait in FIFO order for the slot; with no flow open it is
      // released at once and the calls run side by side. A flow step keeps
      // it until its dict is built on the loop, so steps take their numbers
      // in admission order and their effects run one after another.
      auto flow = co_await slot->mutex.lock();
      if (*flow) {
        FlowStepResult step = co_await (*flow)->execute_step_with_idempotency_key(std::move(request), call->bridge,
                                                                                std::move(idempotency_key));
        deliver(*call, std::move(step.outcome), {}, step.replayed, std::move(flow), std::move(claim));
        co_return;
      }
    }
    claim.release();
    CallOutcome outcome = co_await engine->execute(std::move(request), call->bridge);
    deliver(*call, std::move(outcome), {});
  } catch (const InternalError& failure) {
    deliver(*call, std::nullopt, failure.what());
  }
}

Task<void> run_nested_call(std::shared_ptr<AsyncCall> call) {
  try {
    AttemptResult attempt = co_await call->bridge.run_attempt(1);
    deliver(*call, nested_outcome(std::move(attempt)), {});
  } catch (const InternalError& failure) {
    deliver(*call, std::nullopt, failure.what());
  }
}

// Cancels the native task when the caller cancels the future.
PyObject* future_done(PyObject* capsule, PyObject* future) {
  GilHeldScope holding;
  const AsyncioNames* names = asyncio_names();
  PyRef cancelled = names != nullptr ? call_method(future, names->cancelled) : PyRef();
  if (!cancelled) {
    PyErr_Clear();
  } else if (cancelled.get() == Py_True) {
    capsule_value<JoinHandle<void>>(capsule).cancel();
  }
  Py_RETURN_NONE;
}

PyMethodDef future_done_def = {"_varn_future_done", future_done, METH_O, nullptr};

// The future, the call state and the spawned task of an awaited call.
template <typename Spawn>
PyObject* start(PyObject* effect, bool guarded, Spawn spawn) {
  GilHeldScope holding;
  const AsyncioNames* names = asyncio_names();
  if (names == nullptr) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(names->get_running_loop));
  if (!loop) return nullptr;
  if (!install_exit_gate()) return nullptr;
  PyRef future = call_method(loop.get(), names->create_future);
  if (!future) return nullptr;
  PyRef context = PyRef::steal(PyObject_CallNoArgs(names->copy_context));
  if (!context) return nullptr;
  PyRef create_task = PyRef::steal(PyObject_GetAttr(loop.get(), names->create_task));
  if (!create_task) return nullptr;
  InboxRef inbox = inbox_for(loop.get());
  auto source = std::make_shared<const EffectSource>(EffectSource{
      GilRef(PyRef::borrow(effect)), GilRef(std::move(context)), GilRef(std::move(create_task)), guarded});
  auto call = std::make_shared<AsyncCall>(AsyncCall{
      AsyncEffectBridge(std::move(source), GilRef(std::move(loop)), std::move(inbox)), GilRef(PyRef::borrow(future.get()))});
  JoinHandle<void> handle = SharedRuntime::global().spawn(spawn(std::move(call)));
  PyRef capsule = make_capsule(std::make_unique<JoinHandle<void>>(handle));
  PyRef on_done = capsule ? bound_function(&future_done_def, capsule.get()) : PyRef();
  PyRef added = on_done ? call_method(future.get(), names->add_done_callback, on_done.get()) : PyRef();
  if (!added) {
    handle.cancel();
    return nullptr;
  }
  return future.release();
}

}  // namespace

PyObject* start_async_call(std::shared_ptr<Engine> engine, std::shared_ptr<ActiveFlowSlot> active_flow,
                           Request request, PyObject* effect, std::optional<std::string> idempotency_key) {
  LoopClaim claim(active_flow);  // on the loop's thread
  return start(effect, true, [&](std::shared_ptr<AsyncCall> call) {
    return run_call(std::move(engine), std::move(active_flow), std::move(request), std::move(call),
                    std::move(idempotency_key), std::move(claim));
  });
}

PyObject* start_nested_async_call(PyObject* effect) {
  return start(effect, false, [](std::shared_ptr<AsyncCall> call) { return run_nested_call(std::move(call)); });
}

}  // namespace varn::python
