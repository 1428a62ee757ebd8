#include "python/varn_core.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "flows/flow_handle.h"
#include "journal/sqlite_journal.h"
#include "python/args.h"
#include "python/awaited/active_flow.h"
#include "python/awaited/async_call.h"
#include "python/awaited/async_guard.h"
#include "python/convert/core_error.h"
#include "python/convert/effect_call.h"
#include "python/convert/history.h"
#include "python/convert/object_json.h"
#include "python/convert/outcome_dict.h"
#include "python/convert/py_text.h"
#include "python/convert/request_envelope.h"
#include "python/docstrings.h"
#include "python/flow_methods.h"
#include "python/lifetime/call_gil.h"
#include "python/lifetime/method_guard.h"
#include "python/lifetime/native_exit.h"
#include "python/lifetime/process_fork.h"
#include "python/lifetime/program_end.h"
#include "python/sync_effect.h"
#include "runtime/fifo_mutex.h"
#include "runtime/runtime.h"
#include "support/internal_error.h"
#include "support/private_files.h"

namespace varn::python {
namespace {

constexpr std::string_view kNotPaused =
    "advance_clock requires a paused=True handle (harness only); this handle runs on the real clock";

// What a VarnCore owns. Members are released in the order the handle
// promises: the engine reference, then the run time with its mutex, then
// the flow slot.
struct Handle {
  std::shared_ptr<Engine> engine;
  std::unique_ptr<std::timed_mutex> runtime_mutex;
  std::unique_ptr<CurrentThreadRuntime> runtime;
  std::shared_ptr<ActiveFlowSlot> active_flow;
  bool paused = false;
  std::optional<std::string> journal_path;  // the constructor's, to open it again in a fork child
  // The fork generation the handle's process-bound parts belong to.
  std::atomic<std::uint64_t> generation{fork_generation()};

  ~Handle() {
    engine.reset();
    runtime.reset();
    runtime_mutex.reset();
    active_flow.reset();
  }
};

struct VarnCoreObject {
  PyObject_HEAD
  Handle* handle;
};

// An inherited handle's first use in a fork child. The parent's locks may
// be held by threads that are not here, its flow handle's heartbeat and its
// feed's writer are not here, and its journal connections are the parent's:
// the child gets new locks, an idle run time, an empty flow slot (a flow
// open in the parent stays the parent's), a new feed and the journal opened
// again. What the parent had is left as it is, reachable, never released
// in the child.
void adopt_after_fork(Handle& handle) {
  if (!note_main_thread()) PyErr_Clear();
  static auto* parents = new std::vector<std::shared_ptr<void>>;
  std::expected<void, VarnError> rebuilt;
  {
    CallGil gil;
    gil.release();  // a PostgreSQL journal connects again; other threads wait below without the lock
    static std::mutex adopting;
    std::lock_guard lock(adopting);
    const std::uint64_t now = fork_generation();
    if (handle.generation.load(std::memory_order_acquire) == now) return;
    parents->push_back(std::shared_ptr<std::timed_mutex>(handle.runtime_mutex.release(), [](std::timed_mutex*) {}));
    handle.runtime_mutex = std::make_unique<std::timed_mutex>();
    handle.runtime->forget_after_fork();
    parents->push_back(std::exchange(handle.active_flow, std::make_shared<ActiveFlowSlot>()));
    const auto path = handle.journal_path;
    rebuilt = handle.engine->rebuild_after_fork([&path]() -> std::expected<std::shared_ptr<Journal>, VarnError> {
      if (!path) return std::unexpected(VarnError{ErrorCode::E040, "journal open: no location"});
      auto journal = SqliteJournal::open(*path);
      if (!journal) {
        return std::unexpected(
            VarnError{ErrorCode::E040, fmt::format("journal open {}: {}", *path, journal.error().message())});
      }
      return std::shared_ptr<Journal>(std::move(*journal));
    });
    handle.generation.store(now, std::memory_order_release);
  }
  // The handle goes on without a journal; the reason is not lost. A journal
  // that cannot be opened is a storage failure, not a broken invariant.
  if (!rebuilt) {
    throw CoreFailure(VarnError{ErrorCode::E040, "the journal could not be opened again in this fork child: " +
                                                     rebuilt.error().message});
  }
}

Handle& handle_of(PyObject* self) {
  Handle& handle = *reinterpret_cast<VarnCoreObject*>(self)->handle;
  if (handle.generation.load(std::memory_order_relaxed) != fork_generation()) [[unlikely]] adopt_after_fork(handle);
  return handle;
}

// The handle whose run time the calling thread is driving (inside one of its
// synchronous calls), so report and advance_clock called from that call's
// effect run in place instead of waiting for the mutex the thread holds.
thread_local const Handle* driving = nullptr;

class DrivingScope {
 public:
  explicit DrivingScope(const Handle& handle) noexcept : previous_(driving) { driving = &handle; }
  ~DrivingScope() { driving = previous_; }
  DrivingScope(const DrivingScope&) = delete;
  DrivingScope& operator=(const DrivingScope&) = delete;

 private:
  const Handle* previous_;
};

// For the reads of report and advance_clock, which need no exclusive run
// time (its clock is readable and advanceable from any thread): the lock
// when it is free or the thread may wait for it, else none. An event loop's
// thread with an awaited call of the handle in flight may not wait: the
// holder may be a call waiting for the slot that this loop's step holds.
std::unique_lock<std::timed_mutex> lock_runtime_for_read(Handle& handle, CallGil& gil) {
  if (claimed_by_this_thread(*handle.active_flow)) return std::unique_lock(*handle.runtime_mutex, std::try_to_lock);
  return take_handle_lock(*handle.runtime_mutex, gil);
}

// ---------------------------------------------------------------------------
// Construction and release.

PyObject* varn_core_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const ArgParser parser("VarnCore", {"paused", "journal_path"}, 0);
    PyObject* values[2];
    if (!parser.parse_tuple(args, kwargs, values)) return nullptr;
    const auto paused = bool_arg(parser, 0, values[0], false);
    if (!paused) return nullptr;
    const auto journal_path = optional_str_arg(parser, 1, values[1]);
    if (!journal_path) return nullptr;
    std::optional<std::string> path;
    if (*journal_path && !(*journal_path)->empty()) path.emplace(**journal_path);
    // A handle's last reference may go on another thread while the program
    // ends: its journal's teardown must not overlap the exit handlers.
    install_native_exit_gate();

    if (!install_exit_guard() || !note_main_thread()) return nullptr;
    auto handle = std::make_unique<Handle>();
    handle->paused = *paused;
    handle->journal_path = path;
    try {
      handle->runtime = std::make_unique<CurrentThreadRuntime>(*paused ? RuntimeClock::Kind::paused
                                                                       : RuntimeClock::Kind::real);
    } catch (const std::system_error& failure) {
      return raise_varn_error(ErrorCode::E040, fmt::format("runtime build failed: {}", failure.code().message()));
    }
    handle->runtime_mutex = std::make_unique<std::timed_mutex>();
    std::shared_ptr<Engine> engine;
    {
      auto clock_scope = handle->runtime->enter();  // the engine's clock origin is the handle's clock
      engine = Engine::create();
    }
    if (path) {
      const std::filesystem::path parent = std::filesystem::path(*path).parent_path();
      if (!parent.empty()) {
        const std::error_code error = create_private_directories(parent);
        if (error) {
          return raise_varn_error(ErrorCode::E040,
                                  fmt::format("journal dir {}: {}", parent.string(), error.message()));
        }
      }
      JournalResult<std::unique_ptr<SqliteJournal>> journal = std::unexpected(JournalError::worker_gone());
      {
        CallGil gil;  // opening may wait for the file system and the database
        journal = SqliteJournal::open(*path);
      }
      if (!journal) {
        return raise_varn_error(ErrorCode::E040, fmt::format("journal open {}: {}", *path, journal.error().message()));
      }
      engine->attach_journal(std::shared_ptr<Journal>(std::move(*journal)));
    }
    handle->engine = std::move(engine);
    handle->active_flow = std::make_shared<ActiveFlowSlot>();

    auto* alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<VarnCoreObject*>(self)->handle = handle.release();
    return self;
  });
}

void varn_core_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Handle* handle = std::exchange(reinterpret_cast<VarnCoreObject*>(self)->handle, nullptr);
  // Inherited through a fork and never used here: its threads, locks and
  // connections are the parent's; left as they are.
  if (handle != nullptr && handle->generation.load(std::memory_order_relaxed) != fork_generation()) {
    static auto* inherited = new std::vector<Handle*>;  // reachable, never released
    inherited->push_back(std::exchange(handle, nullptr));
  }
  if (handle != nullptr) {
    // Releasing the last engine reference joins the feed's writer and may
    // close a journal: not with the interpreter lock held.
    PyThreadState* state = save_thread();
    delete handle;
    restore_thread_or_park(state);
  }
  auto* free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Configuration and calls.

PyObject* varn_core_configure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const ArgParser parser("configure", {"policy"}, 1);
    PyObject* values[1];
    if (!parser.parse(args, nargs, kwnames, values)) return nullptr;
    auto document = object_to_json(values[0]);
    if (!document) return raise_varn_error(ErrorCode::E001, "policy not decodable: " + document.error());
    std::expected<void, VarnError> configured;
    {
      CallGil gil;  // a policy journal may be opened (a PostgreSQL connect can take seconds)
      configured = handle_of(self).engine->configure(std::move(*document));
    }
    if (!configured) return raise_varn_error(configured.error());
    Py_RETURN_NONE;
  });
}

PyObject* outcome_or_raise(std::expected<PyRef, VarnError> dict) {
  if (!dict) return raise_varn_error(dict.error());
  return dict->release();
}

// The arguments of execute and execute_async: the request envelope and the
// effect (both borrowed from the call) and the idempotency key (its UTF-8,
// valid while the call lasts), if any. False with the error set.
struct CallArgs {
  PyObject* request = nullptr;
  PyObject* effect = nullptr;
  std::optional<std::string_view> idempotency_key;
};

bool read_call_args(const ArgParser& parser, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    CallArgs& call) {
  PyObject* values[3];
  if (!parser.parse(args, nargs, kwnames, values)) return false;
  const auto idempotency_key = optional_str_arg(parser, 2, values[2]);
  if (!idempotency_key) return false;
  call = CallArgs{values[0], values[1], *idempotency_key};
  return true;
}

PyObject* varn_core_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const ArgParser parser("execute", {"request", "effect", "idempotency_key"}, 2);
    CallArgs call;
    if (!read_call_args(parser, args, nargs, kwnames, call)) return nullptr;
    auto request = decode_request_envelope(call.request);
    if (!request) return raise_varn_error(request.error());
    PyRef effect = PyRef::borrow(call.effect);

    if (in_sync_effect()) {
      // Called from a synchronous effect: one direct attempt, nothing else.
      return outcome_or_raise(outcome_to_py(nested_outcome(call_effect(effect.get(), 1))));
    }

    // The handle's members are set once at construction and released only
    // by its dealloc, which cannot run while the caller holds `self`: no
    // reference of our own is needed for the call.
    Handle& handle = handle_of(self);
    Engine& engine = *handle.engine;
    ActiveFlowSlot& active_flow = *handle.active_flow;
    if (active_flow.open.load(std::memory_order_acquire) && async_in_effect()) {
      // From an asynchronous effect of a flow step, which holds the slot.
      return outcome_or_raise(outcome_to_py(nested_outcome(call_effect(effect.get(), 1))));
    }
    if (refuse_wait_on_own_loop(active_flow, "execute")) return nullptr;
    std::optional<CallOutcome> outcome;
    std::optional<FlowStepResult> step;
    {
      CallGil gil;
      auto runtime_lock = take_handle_lock(*handle.runtime_mutex, gil);
      {
        // Waits (giving up the interpreter lock) only while another call
        // holds the slot; with no flow open it is released at once, so
        // awaited calls never queue behind this call's backoff. A flow
        // step holds it to the end.
        auto flow = take_handle_lock(active_flow.mutex, gil);
        if (*flow) {
          std::optional<std::string> key;
          if (call.idempotency_key) key.emplace(*call.idempotency_key);
          SyncEffectBridge bridge(effect.get(), gil);
          DrivingScope scope(handle);
          step = handle.runtime->block_on(
              (*flow)->execute_step_with_idempotency_key(std::move(*request), bridge, std::move(key)));
        }
      }
      if (!step) {
        SyncEffectBridge bridge(effect.get(), gil);
        DrivingScope scope(handle);
        outcome = handle.runtime->block_on(engine.execute(std::move(*request), bridge));
      }
      runtime_lock.unlock();
    }
    if (step && step->raise_error) return raise_varn_error(step->outcome.error->code, step->outcome.error->message);
    if (step) return outcome_or_raise(step_outcome_to_py(step->outcome, step->replayed));
    return outcome_or_raise(outcome_to_py(*outcome));
  });
}

PyObject* varn_core_execute_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const ArgParser parser("execute_async", {"request", "effect", "idempotency_key"}, 2);
    CallArgs call;
    if (!read_call_args(parser, args, nargs, kwnames, call)) return nullptr;
    auto request = decode_request_envelope(call.request);
    if (!request) return raise_varn_error(request.error());
    // Inside a guarded effect's task (or one it started), or inside a
    // synchronous effect (whose call holds the handle): one direct attempt.
    if (async_in_effect() || in_sync_effect()) return start_nested_async_call(call.effect);
    Handle& handle = handle_of(self);
    std::optional<std::string> key;
    if (call.idempotency_key) key.emplace(*call.idempotency_key);
    return start_async_call(handle.engine, handle.active_flow, std::move(*request), call.effect,
                            std::move(key));
  });
}

PyObject* varn_core_report(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Handle& handle = handle_of(self);
    Json report;
    if (driving == &handle) {
      // From an effect of this handle's own synchronous call: the thread
      // already drives the run time, whose clock runtime_now() reads.
      report = handle.engine->report();
    } else {
      CallGil gil;
      auto runtime_lock = lock_runtime_for_read(handle, gil);
      auto clock_scope = handle.runtime->enter();
      report = handle.engine->report();
    }
    PyRef dict = json_to_object(report);
    if (!dict) return raise_varn_error(ErrorCode::E040, "report not encodable: " + take_python_error_text());
    return dict.release();
  });
}

PyObject* varn_core_flush_events(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    {
      CallGil gil;  // the writer thread never needs the interpreter lock
      handle_of(self).engine->flush_events();
    }
    Py_RETURN_NONE;
  });
}

PyObject* varn_core_advance_clock(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const ArgParser parser("advance_clock", {"ms"}, 1);
    PyObject* values[1];
    if (!parser.parse(args, nargs, kwnames, values)) return nullptr;
    const auto ms = unsigned_arg(parser, 0, values[0], UINT64_MAX);
    if (!ms) return nullptr;
    Handle& handle = handle_of(self);
    if (!handle.paused) return raise_varn_error(ErrorCode::E040, kNotPaused);
    // Whole milliseconds, saturating where the clock's range ends.
    const Duration by = duration_from_ms(*ms);
    if (driving == &handle) {
      handle.runtime->advance(by);
    } else {
      CallGil gil;
      auto runtime_lock = lock_runtime_for_read(handle, gil);
      handle.runtime->advance(by);
    }
    Py_RETURN_NONE;
  });
}

// ---------------------------------------------------------------------------
// Flow methods (flow_methods.cpp).

FlowMethodTarget flow_target(PyObject* self) {
  Handle& handle = handle_of(self);
  return FlowMethodTarget{handle.engine, handle.active_flow, handle.runtime_mutex.get()};
}

#define VARN_FLOW_METHOD(name)                                                                            \
  PyObject* varn_core_##name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    return guarded([&]() -> PyObject* { return name(flow_target(self), args, nargs, kwnames); });         \
  }
VARN_FLOW_METHOD(enter_flow)
VARN_FLOW_METHOD(exit_flow)
VARN_FLOW_METHOD(recorded_idempotency_key)
VARN_FLOW_METHOD(journal_time)
VARN_FLOW_METHOD(journal_random)
#undef VARN_FLOW_METHOD

// ---------------------------------------------------------------------------
// Read-only members.

PyObject* varn_core_resolve_target(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const ArgParser parser("resolve_target", {"method", "host", "scheme", "port", "path"}, 2);
    PyObject* values[5];
    if (!parser.parse(args, nargs, kwnames, values)) return nullptr;
    const auto method = str_arg(parser, 0, values[0]);
    if (!method) return nullptr;
    const auto host = str_arg(parser, 1, values[1]);
    if (!host) return nullptr;
    const auto scheme = optional_str_arg(parser, 2, values[2]);
    if (!scheme) return nullptr;
    std::optional<uint16_t> port;
    if (values[3] != nullptr && values[3] != Py_None) {
      const auto number = unsigned_arg(parser, 3, values[3], 65535);
      if (!number) return nullptr;
      port = static_cast<uint16_t>(*number);
    }
    const auto path = optional_str_arg(parser, 4, values[4]);
    if (!path) return nullptr;
    const std::string key = handle_of(self).engine->resolve_target(*method, *host, *scheme, port, *path);
    return text_object(key).release();
  });
}

PyObject* varn_core_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const ArgParser parser("layer", {"target", "key"}, 2);
    PyObject* values[2];
    if (!parser.parse(args, nargs, kwnames, values)) return nullptr;
    const auto target = str_arg(parser, 0, values[0]);
    if (!target) return nullptr;
    const auto key = str_arg(parser, 1, values[1]);
    if (!key) return nullptr;
    PyRef value = json_to_object(handle_of(self).engine->layer(*target, *key));
    if (!value) return raise_varn_error(ErrorCode::E040, "layer not encodable: " + take_python_error_text());
    return value.release();
  });
}

PyObject* varn_core_known_llm_hosts(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto rows = Engine::known_llm_hosts();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      PyObject* row = Py_BuildValue("(s#s#)", rows[i].first.data(), static_cast<Py_ssize_t>(rows[i].first.size()),
                                    rows[i].second.data(), static_cast<Py_ssize_t>(rows[i].second.size()));
      if (row == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), row);
    }
    return list.release();
  });
}

// A history read: the journal the engine holds now, read with the
// interpreter lock given up, the rows converted after it is taken back.
template <typename Read, typename ToJson>
PyObject* history_read(PyObject* self, std::string_view name, Read read, ToJson to_json) {
  std::shared_ptr<Journal> journal = handle_of(self).engine->journal();
  if (!journal) return raise_varn_error(ErrorCode::E040, kNoJournal);
  auto rows = [&] {
    CallGil gil;
    return read(*journal);
  }();
  if (!rows) return raise_varn_error(ErrorCode::E040, fmt::format("{}: {}", name, rows.error().message()));
  PyRef list = json_to_object(to_json(*rows));
  if (!list) {
    return raise_varn_error(ErrorCode::E040, fmt::format("{} not encodable: {}", name, take_python_error_text()));
  }
  return list.release();
}

// A history method taking one str argument, the key of the rows it reads.
template <typename Read, typename ToJson>
PyObject* history_by_key(PyObject* self, const ArgParser& parser, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, Read read, ToJson to_json) {
  PyObject* values[1];
  if (!parser.parse(args, nargs, kwnames, values)) return nullptr;
  const auto key_arg = str_arg(parser, 0, values[0]);
  if (!key_arg) return nullptr;
  const std::string key(*key_arg);
  return history_read(self, parser.function(), [&](Journal& journal) { return read(journal, key); }, to_json);
}

PyObject* varn_core_flows_by_entrypoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const ArgParser parser("flows_by_entrypoint", {"entrypoint"}, 1);
    return history_by_key(
        self, parser, args, nargs, kwnames,
        [](Journal& journal, const std::string& key) { return journal.flows_by_entrypoint(key); },
        flow_record_to_json);
  });
}

PyObject* varn_core_steps_for_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const ArgParser parser("steps_for_flow", {"flow_id"}, 1);
    return history_by_key(
        self, parser, args, nargs, kwnames,
        [](Journal& journal, const std::string& key) { return journal.steps_for_flow(key); }, step_record_to_json);
  });
}

PyObject* varn_core_persistent(PyObject* self, void*) {
  return guarded([&]() -> PyObject* { return PyBool_FromLong(handle_of(self).engine->journal() != nullptr); });
}

// ---------------------------------------------------------------------------
// The type.

#define VARN_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef varn_core_methods[] = {
    {"configure", VARN_FASTCALL(varn_core_configure), METH_FASTCALL | METH_KEYWORDS, doc::kConfigure},
    {"execute", VARN_FASTCALL(varn_core_execute), METH_FASTCALL | METH_KEYWORDS, doc::kExecute},
    {"execute_async", VARN_FASTCALL(varn_core_execute_async), METH_FASTCALL | METH_KEYWORDS, doc::kExecuteAsync},
    {"report", VARN_FASTCALL(varn_core_report), METH_NOARGS, doc::kReport},
    {"flush_events", VARN_FASTCALL(varn_core_flush_events), METH_NOARGS, doc::kFlushEvents},
    {"advance_clock", VARN_FASTCALL(varn_core_advance_clock), METH_FASTCALL | METH_KEYWORDS, doc::kAdvanceClock},
    {"enter_flow", VARN_FASTCALL(varn_core_enter_flow), METH_FASTCALL | METH_KEYWORDS, doc::kEnterFlow},
    {"exit_flow", VARN_FASTCALL(varn_core_exit_flow), METH_FASTCALL | METH_KEYWORDS, doc::kExitFlow},
    {"recorded_idempotency_key", VARN_FASTCALL(varn_core_recorded_idempotency_key), METH_FASTCALL | METH_KEYWORDS,
     doc::kRecordedIdempotencyKey},
    {"flows_by_entrypoint", VARN_FASTCALL(varn_core_flows_by_entrypoint), METH_FASTCALL | METH_KEYWORDS,
     doc::kFlowsByEntrypoint},
    {"steps_for_flow", VARN_FASTCALL(varn_core_steps_for_flow), METH_FASTCALL | METH_KEYWORDS, doc::kStepsForFlow},
    {"resolve_target", VARN_FASTCALL(varn_core_resolve_target), METH_FASTCALL | METH_KEYWORDS, doc::kResolveTarget},
    {"layer", VARN_FASTCALL(varn_core_layer), METH_FASTCALL | METH_KEYWORDS, doc::kLayer},
    {"known_llm_hosts", VARN_FASTCALL(varn_core_known_llm_hosts), METH_NOARGS | METH_STATIC, doc::kKnownLlmHosts},
    {"journal_time", VARN_FASTCALL(varn_core_journal_time), METH_FASTCALL | METH_KEYWORDS, doc::kJournalTime},
    {"journal_random", VARN_FASTCALL(varn_core_journal_random), METH_FASTCALL | METH_KEYWORDS, doc::kJournalRandom},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef varn_core_getset[] = {
    {"persistent", varn_core_persistent, nullptr,
     "Whether a persistent journal is attached. The front end reads it to decide whether its LLM "
     "development cache gets the persistent scope (replay across runs). False for an in-memory core; live: "
     "a configure whose policy carries a `journal` location attaches one after the fact.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot varn_core_slots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kVarnCore)},
    {Py_tp_new, reinterpret_cast<void*>(varn_core_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(varn_core_dealloc)},
    {Py_tp_methods, varn_core_methods},
    {Py_tp_getset, varn_core_getset},
    {0, nullptr},
};

PyType_Spec varn_core_spec = {
    "varn_core.VarnCore",
    sizeof(VarnCoreObject),
    0,
    Py_TPFLAGS_DEFAULT,  // no Py_TPFLAGS_BASETYPE: final
    varn_core_slots,
};

}  // namespace

PyObject* create_varn_core_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&varn_core_spec);
  return type;
}

}  // namespace varn::python
