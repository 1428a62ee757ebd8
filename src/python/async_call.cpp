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
  PyObject* context_class = nullptr;
  PyObject* copy_context = nullptr;
  PyObject* call_soon_threadsafe = nullptr;  // the method's name
  PyObject* context_keyword = nullptr;
};

const AsyncioNames* asyncio_names() {
  static AsyncioNames* ready = nullptr;
  if (ready != nullptr) return ready;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
  if (!asyncio || !contextvars) return nullptr;
  auto names = std::make_unique<AsyncioNames>();
  names->get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  names->ensure_future = PyObject_GetAttrString(asyncio.get(), "ensure_future");
  names->cancelled_error = PyObject_GetAttrString(asyncio.get(), "CancelledError");
  names->context_class = PyObject_GetAttrString(contextvars.get(), "Context");
  names->copy_context = PyObject_GetAttrString(contextvars.get(), "copy_context");
  names->call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  names->context_keyword = PyUnicode_InternFromString("context");
  if (!names->get_running_loop || !names->ensure_future || !names->cancelled_error || !names->context_class ||
      !names->copy_context || !names->call_soon_threadsafe || !names->context_keyword) {
    return nullptr;  // the pieces found so far stay referenced; a later call tries again
  }
  ready = names.release();
  return ready;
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
// The per-loop inbox: work that reaches the loop from the run time's workers
// (an effect's awaitable to start, a call's outcome to hand over) queues
// here and wakes the loop once per burst through an eventfd registered once
// with loop.add_reader; a loop without readers gets call_soon_threadsafe.

struct AttemptDelivery;
struct CallDelivery;

// An effect's awaitable to start as a task in the captured context.
struct StartEffect {
  GilRef awaitable;
  GilRef context;
  GilRef delivery;  // the AttemptDelivery capsule
};

struct LoopInbox {
  int fd = -1;
  std::mutex mutex;
  std::vector<StartEffect> starts;
  std::vector<std::unique_ptr<CallDelivery>> outcomes;
  bool signaled = false;

  ~LoopInbox() {
    if (fd >= 0) ::close(fd);
  }

  // Queues; the first item of a burst wakes the loop. Any thread, with or
  // without the interpreter lock.
  template <typename Item>
  void post(Item item) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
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
  }
};

void resolve(CallDelivery& delivery);
PyObject* start_effect_task(PyObject* capsule, PyObject* awaitable);
PyMethodDef start_effect_task_def = {"_varn_start_effect", start_effect_task, METH_O, nullptr};

// The loop's reader: takes everything queued and handles it on the loop.
PyObject* drain_inbox(PyObject* capsule, PyObject*) {
  GilHeldScope holding;
  auto& inbox = *capsule_value<std::shared_ptr<LoopInbox>>(capsule);
  uint64_t count = 0;
  (void)!::read(inbox.fd, &count, sizeof count);
  std::vector<StartEffect> starts;
  std::vector<std::unique_ptr<CallDelivery>> outcomes;
  {
    std::lock_guard lock(inbox.mutex);
    starts.swap(inbox.starts);
    outcomes.swap(inbox.outcomes);
    inbox.signaled = false;
  }
  for (StartEffect& start : starts) {
    PyRef starter = bound_function(&start_effect_task_def, start.delivery.get());
    PyRef done = starter ? PyRef::steal(PyObject_CallMethod(start.context.get(), "run", "OO", starter.get(),
                                                            start.awaitable.get()))
                         : PyRef();
    if (!done) PyErr_Clear();
  }
  for (auto& outcome : outcomes) resolve(*outcome);
  Py_RETURN_NONE;
}

PyMethodDef drain_inbox_def = {"_varn_drain", drain_inbox, METH_NOARGS, nullptr};

// The loop's inbox, made on first use; none when the loop takes no readers
// or no attributes (then every hand-over is a call_soon_threadsafe).
std::shared_ptr<LoopInbox> inbox_for(PyObject* loop) {
  static PyObject* name = PyUnicode_InternFromString("_varn_inbox");
  if (name == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (PyRef found = PyRef::steal(PyObject_GetAttr(loop, name))) {
    if (PyCapsule_IsValid(found.get(), kCapsuleName<std::shared_ptr<LoopInbox>>)) {
      return capsule_value<std::shared_ptr<LoopInbox>>(found.get());
    }
    return nullptr;  // refused before
  }
  PyErr_Clear();
  auto inbox = std::make_shared<LoopInbox>();
  inbox->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  PyRef capsule = make_capsule(std::make_unique<std::shared_ptr<LoopInbox>>(inbox));
  PyRef drain = capsule && inbox->fd >= 0 ? bound_function(&drain_inbox_def, capsule.get()) : PyRef();
  PyRef added = drain ? PyRef::steal(PyObject_CallMethod(loop, "add_reader", "iO", inbox->fd, drain.get())) : PyRef();
  if (!added || PyObject_SetAttr(loop, name, capsule.get()) < 0) {
    PyErr_Clear();
    if (added) {
      PyRef removed = PyRef::steal(PyObject_CallMethod(loop, "remove_reader", "i", inbox->fd));
      if (!removed) PyErr_Clear();
    }
    PyObject_SetAttr(loop, name, Py_None);  // do not try again on this loop
    PyErr_Clear();
    return nullptr;
  }
  return inbox;
}

// ---------------------------------------------------------------------------
// One attempt's effect task on the loop.

struct AttemptDelivery {
  OneShotSender<AttemptResult> sender;
  PyRef loop;
};

// On the loop, when the effect's task is done: reads its result and sends it.
PyObject* effect_task_done(PyObject* capsule, PyObject* task);

PyMethodDef effect_task_done_def = {"_varn_effect_done", effect_task_done, METH_O, nullptr};

// On the loop, in the captured context: wraps the awaitable in a task whose
// done-callback reports back.
PyObject* start_effect_task(PyObject* capsule, PyObject* awaitable) {
  GilHeldScope holding;
  auto& delivery = capsule_value<AttemptDelivery>(capsule);
  const AsyncioNames* names = asyncio_names();
  PyRef task;
  if (names != nullptr) {
    PyRef args = PyRef::steal(Py_BuildValue("(O)", awaitable));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "loop", delivery.loop.get()));
    if (args && kwargs) task = PyRef::steal(PyObject_Call(names->ensure_future, args.get(), kwargs.get()));
  }
  PyRef done = task ? bound_function(&effect_task_done_def, capsule) : PyRef();
  PyRef added = done ? PyRef::steal(PyObject_CallMethod(task.get(), "add_done_callback", "O", done.get())) : PyRef();
  if (!added) delivery.sender.send(failed_attempt(kAwaitFailed, take_python_error_text()));
  Py_RETURN_NONE;
}

PyObject* effect_task_done(PyObject* capsule, PyObject* task) {
  GilHeldScope holding;
  auto& delivery = capsule_value<AttemptDelivery>(capsule);
  AttemptResult result = [&]() -> AttemptResult {
    PyRef cancelled = PyRef::steal(PyObject_CallMethod(task, "cancelled", nullptr));
    if (!cancelled) return failed_attempt(kAwaitFailed, take_python_error_text());
    if (cancelled.get() == Py_True) return failed_attempt(kAwaitFailed, cancelled_text());
    PyRef error = PyRef::steal(PyObject_CallMethod(task, "exception", nullptr));
    if (!error) return failed_attempt(kAwaitFailed, take_python_error_text());
    if (error.get() != Py_None) return failed_attempt(kAwaitFailed, exception_text(error.get()));
    PyRef value = PyRef::steal(PyObject_CallMethod(task, "result", nullptr));
    if (!value) return failed_attempt(kAwaitFailed, take_python_error_text());
    auto decoded = decode_attempt_result(value.get());
    if (!decoded) return failed_attempt("effect result is not a valid attempt result: ", std::move(decoded.error()));
    return std::move(*decoded);
  }();
  delivery.sender.send(std::move(result));
  Py_RETURN_NONE;
}

// The asynchronous effect bridge: one effect reference per call.
class AsyncEffectBridge final : public Effect {
 public:
  AsyncEffectBridge(GilRef effect, GilRef loop, GilRef context, std::shared_ptr<LoopInbox> inbox,
                    bool guarded) noexcept
      : effect_(std::move(effect)),
        loop_(std::move(loop)),
        context_(std::move(context)),
        inbox_(std::move(inbox)),
        guarded_(guarded) {}

  Task<AttemptResult> run_attempt(uint32_t attempt) override {
    auto [sender, receiver] = make_oneshot<AttemptResult>();
    {
      WorkerGil gil;
      if (!gil.ok()) co_return failed_attempt(kCallbackRaised, "the interpreter is shutting down");
      if (auto failed = schedule(attempt, std::move(sender))) co_return std::move(*failed);
    }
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
  // Calls the effect in a fresh context and schedules its awaitable on the
  // loop; the failed attempt when any of that raised. Lock held.
  std::optional<AttemptResult> schedule(uint32_t attempt, OneShotSender<AttemptResult> sender) {
    const AsyncioNames* names = asyncio_names();
    if (names == nullptr) return failed_attempt(kCallbackRaised, take_python_error_text());
    PyRef number = PyRef::steal(PyLong_FromUnsignedLong(attempt));
    PyRef fresh = number ? PyRef::steal(PyObject_CallNoArgs(names->context_class)) : PyRef();
    PyRef awaitable =
        fresh ? PyRef::steal(PyObject_CallMethod(fresh.get(), "run", "OO", effect_.get(), number.get())) : PyRef();
    if (awaitable && guarded_) awaitable = guard_effect_coroutine(awaitable.get());
    if (!awaitable) return failed_attempt(kCallbackRaised, take_python_error_text());

    PyRef capsule = make_capsule(std::make_unique<AttemptDelivery>(
        AttemptDelivery{std::move(sender), PyRef::borrow(loop_.get())}));
    if (!capsule) return failed_attempt(kCallbackRaised, take_python_error_text());
    if (inbox_) {
      // A closed loop refuses the work as call_soon_threadsafe would.
      PyRef closed = PyRef::steal(PyObject_CallMethod(loop_.get(), "is_closed", nullptr));
      if (!closed) return failed_attempt(kCallbackRaised, take_python_error_text());
      if (closed.get() == Py_True) return failed_attempt(kCallbackRaised, "RuntimeError: Event loop is closed");
      inbox_->post(StartEffect{GilRef(std::move(awaitable)), GilRef(PyRef::borrow(context_.get())),
                               GilRef(std::move(capsule))});
      return std::nullopt;
    }
    PyRef start = capsule ? bound_function(&start_effect_task_def, capsule.get()) : PyRef();
    PyRef method = start ? PyRef::steal(PyObject_GetAttr(loop_.get(), names->call_soon_threadsafe)) : PyRef();
    PyRef args = method ? PyRef::steal(PyTuple_Pack(2, start.get(), awaitable.get())) : PyRef();
    PyRef kwargs = args ? PyRef::steal(PyDict_New()) : PyRef();
    if (kwargs && PyDict_SetItem(kwargs.get(), names->context_keyword, context_.get()) < 0) kwargs = PyRef();
    PyRef handle = kwargs ? PyRef::steal(PyObject_Call(method.get(), args.get(), kwargs.get())) : PyRef();
    if (!handle) return failed_attempt(kCallbackRaised, take_python_error_text());
    return std::nullopt;
  }

  GilRef effect_;
  GilRef loop_;
  GilRef context_;
  std::shared_ptr<LoopInbox> inbox_;
  bool guarded_;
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
};

PyObject* resolve_future(PyObject* capsule, PyObject*);
PyMethodDef resolve_future_def = {"_varn_resolve", resolve_future, METH_NOARGS, nullptr};

void set_future(PyObject* future, const char* method, PyObject* value) {
  PyRef done = PyRef::steal(PyObject_CallMethod(future, method, "O", value));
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
  PyObject* future = delivery.future.get();
  PyRef done = PyRef::steal(PyObject_CallMethod(future, "done", nullptr));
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
    set_future(future, "set_exception", error.get());
    return;
  }
  auto dict = delivery.replayed ? step_outcome_to_py(*delivery.outcome, *delivery.replayed)
                                : outcome_to_py(*delivery.outcome);
  if (dict) {
    set_future(future, "set_result", dict->get());
    return;
  }
  PyRef error = raise_core_error(error_code_text(dict.error().code), dict.error().message);
  if (!error) {
    PyErr_Clear();
    return;
  }
  set_future(future, "set_exception", error.get());
}

// Hands the end of a call to the loop; a closed loop has nobody waiting.
void deliver(AsyncCall& call, std::optional<CallOutcome> outcome, std::string internal_failure,
             std::optional<bool> replayed = std::nullopt, std::optional<ActiveFlowGuard> flow = std::nullopt) {
  auto delivery = std::make_unique<CallDelivery>(CallDelivery{std::move(outcome), std::move(internal_failure),
                                                              std::move(call.future), replayed, std::move(flow)});
  if (LoopInbox* inbox = call.bridge.inbox()) {
    if (delivery->flow) {
      // The flow's slot must not stay queued on a loop that will never
      // drain it: a closed loop drops the delivery, and the slot with it.
      WorkerGil gil;
      if (!gil.ok()) return;
      PyRef closed = PyRef::steal(PyObject_CallMethod(call.bridge.loop(), "is_closed", nullptr));
      if (!closed) PyErr_Clear();
      if (!closed || closed.get() == Py_True) return;
    }
    // No interpreter lock needed: the loop builds the dict.
    inbox->post(std::move(delivery));
    return;
  }
  WorkerGil gil;
  if (!gil.ok()) return;
  const AsyncioNames* names = asyncio_names();
  PyRef capsule = make_capsule(std::move(delivery));
  PyRef resolve = capsule ? bound_function(&resolve_future_def, capsule.get()) : PyRef();
  PyRef scheduled =
      resolve && names != nullptr
          ? PyRef::steal(PyObject_CallMethodObjArgs(call.bridge.loop(), names->call_soon_threadsafe, resolve.get(), nullptr))
          : PyRef();
  if (!scheduled) PyErr_Clear();
}

Task<void> run_call(std::shared_ptr<Engine> engine, std::shared_ptr<ActiveFlowSlot> slot, Request request,
                    std::shared_ptr<AsyncCall> call, std::optional<std::string> idempotency_key) {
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
        deliver(*call, std::move(step.outcome), {}, step.replayed, std::move(flow));
        co_return;
      }
    }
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
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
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
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  PyRef context = PyRef::steal(PyObject_CallNoArgs(names->copy_context));
  if (!context) return nullptr;
  std::shared_ptr<LoopInbox> inbox = inbox_for(loop.get());
  auto call = std::make_shared<AsyncCall>(
      AsyncCall{AsyncEffectBridge(GilRef(PyRef::borrow(effect)), GilRef(std::move(loop)), GilRef(std::move(context)),
                                  std::move(inbox), guarded),
                GilRef(PyRef::borrow(future.get()))});
  JoinHandle<void> handle = SharedRuntime::global().spawn(spawn(std::move(call)));
  PyRef capsule = make_capsule(std::make_unique<JoinHandle<void>>(handle));
  PyRef on_done = capsule ? bound_function(&future_done_def, capsule.get()) : PyRef();
  PyRef added =
      on_done ? PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get())) : PyRef();
  if (!added) {
    handle.cancel();
    return nullptr;
  }
  return future.release();
}

}  // namespace

PyObject* start_async_call(std::shared_ptr<Engine> engine, std::shared_ptr<ActiveFlowSlot> active_flow,
                           Request request, PyObject* effect, std::optional<std::string> idempotency_key) {
  return start(effect, true, [&](std::shared_ptr<AsyncCall> call) {
    return run_call(std::move(engine), std::move(active_flow), std::move(request), std::move(call),
                    std::move(idempotency_key));
  });
}

PyObject* start_nested_async_call(PyObject* effect) {
  return start(effect, false, [](std::shared_ptr<AsyncCall> call) { return run_nested_call(std::move(call)); });
}

}  // namespace varn::python
