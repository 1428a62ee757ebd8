#include "python/lifetime/log_bridge.h"

#include <pthread.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "python/convert/object_json.h"
#include "python/convert/py_ref.h"
#include "python/lifetime/atexit_hook.h"
#include "support/forced_unwind.h"
#include "support/log.h"

namespace varn::python {
namespace log_detail {
std::atomic<bool> g_log_pending{false};
}  // namespace log_detail

namespace {

constexpr std::size_t kMaxQueued = 1000;
constexpr std::string_view kCorePrefix = "varnrun_core::";

struct Queued {
  log::Level level;
  std::string target;
  std::string message;
  Json fields;  // an object
};

// Never destroyed (nor is the sink, support/log.h): a core thread may queue
// a record while exit() runs the static destructors.
std::mutex& g_queue_mutex = *new std::mutex;
std::deque<Queued>& g_queue = *new std::deque<Queued>;  // under g_queue_mutex
std::size_t g_dropped = 0;                              // under g_queue_mutex

class QueueSink final : public log::Sink {
 public:
  void on_event(const log::Record& record) override {
    Json fields = Json::object();
    for (const auto& field : record.fields) fields[field.name] = field.value;
    std::lock_guard<std::mutex> hold(g_queue_mutex);
    if (g_queue.size() >= kMaxQueued) {
      ++g_dropped;
    } else {
      g_queue.push_back(Queued{record.level, record.target, record.message, std::move(fields)});
    }
    log_detail::g_log_pending.store(true, std::memory_order_relaxed);
  }
};

// A core thread may be inside the queue's mutex when the program forks; the
// child has only the forking thread. The mutex is held across the fork and
// given back on both sides; the child starts with an empty queue, since the
// records in it are the parent's, which logs them itself.
void lock_before_fork() noexcept { g_queue_mutex.lock(); }
void unlock_in_parent() noexcept { g_queue_mutex.unlock(); }
void reset_in_child() noexcept {
  g_queue.clear();
  g_dropped = 0;
  log_detail::g_log_pending.store(false, std::memory_order_relaxed);
  g_queue_mutex.unlock();
}

std::string logger_name(std::string_view target) {
  std::string name = "varn_core";
  if (target.substr(0, kCorePrefix.size()) == kCorePrefix) target.remove_prefix(kCorePrefix.size());
  if (target.empty()) return name;
  name += '.';
  for (std::size_t at = 0; at < target.size(); ++at) {
    if (target.compare(at, 2, "::") == 0) {
      name += '.';
      ++at;
    } else {
      name += target[at];
    }
  }
  return name;
}

int python_level(log::Level level) {
  switch (level) {
    case log::Level::error: return 40;
    case log::Level::warn: return 30;
    case log::Level::info: return 20;
    case log::Level::debug: return 10;
    case log::Level::trace: return 5;
  }
  return 30;
}

std::string message_text(const Queued& record) {
  std::string text = record.message;
  bool first = true;
  for (const auto& [name, value] : record.fields.items()) {
    text += first ? " (" : ", ";
    first = false;
    text += name;
    text += '=';
    text += value.is_string() ? value.get<std::string>() : value.dump();
  }
  if (!first) text += ')';
  return text;
}

// Handlers write (the interpreter lock given up and taken back), which may
// end the thread at the program's end: noexcept, so that the unwind meets
// this frame first (program_end.h).
PyObject* call_logging(PyObject* log, PyObject* args, PyObject* kwargs) noexcept {
  return PyObject_Call(log, args, kwargs);
}

// logger.log(level, text, extra={...}); a failure is dropped.
void log_one(PyObject* get_logger, const std::string& name, int level, const std::string& text,
             const Json& extra) {
  PyRef logger = PyRef::steal(PyObject_CallFunction(get_logger, "s#", name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!logger) return PyErr_Clear();
  PyRef log = PyRef::steal(PyObject_GetAttrString(logger.get(), "log"));
  if (!log) return PyErr_Clear();
  PyRef extra_object = json_to_object(extra);
  if (!extra_object) return PyErr_Clear();
  PyRef args = PyRef::steal(Py_BuildValue("(is#)", level, text.data(), static_cast<Py_ssize_t>(text.size())));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "extra", extra_object.get()) < 0) return PyErr_Clear();
  PyRef done = PyRef::steal(call_logging(log.get(), args.get(), kwargs.get()));
  if (!done) PyErr_Clear();
}

thread_local bool t_draining = false;

PyObject* drain_at_exit(PyObject*, PyObject*) {
  drain_core_log();
  Py_RETURN_NONE;
}

PyMethodDef g_drain_def = {"_drain_core_log", drain_at_exit, METH_NOARGS, nullptr};

}  // namespace

void log_detail::drain_core_log_slow() noexcept {
  if (t_draining) return;  // a handler that calls back into the module
  std::deque<Queued> records;
  std::size_t dropped = 0;
  {
    std::lock_guard<std::mutex> hold(g_queue_mutex);
    records.swap(g_queue);
    dropped = std::exchange(g_dropped, 0);
    g_log_pending.store(false, std::memory_order_relaxed);
  }
  if (records.empty() && dropped == 0) return;
  t_draining = true;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
    PyRef get_logger = logging ? PyRef::steal(PyObject_GetAttrString(logging.get(), "getLogger")) : PyRef();
    if (!get_logger) {
      PyErr_Clear();
    } else {
      for (const Queued& record : records) {
        Json extra = Json::object();
        extra["varn_fields"] = record.fields;
        extra["varn_target"] = record.target;
        log_one(get_logger.get(), logger_name(record.target), python_level(record.level), message_text(record),
                extra);
      }
      if (dropped != 0) {
        Json extra = Json::object();
        extra["varn_fields"] = Json::object({{"dropped", dropped}});
        log_one(get_logger.get(), "varn_core", 30,
                std::to_string(dropped) + " core log records were dropped: too many waited to be logged", extra);
      }
    }
  } catch (const abi::__forced_unwind&) {
    std::terminate();  // a thread ended mid-stack: never kept (this frame is noexcept)
  } catch (...) {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
  t_draining = false;
}

int install_log_bridge() {
  static bool installed = false;
  if (installed) return 0;
  if (!register_atexit(&g_drain_def)) return -1;
  if (int failed = pthread_atfork(lock_before_fork, unlock_in_parent, reset_in_child)) {
    PyErr_Format(PyExc_OSError, "pthread_atfork failed (%d)", failed);
    return -1;
  }
  log::set_sink(std::make_shared<QueueSink>(), log::Level::warn);
  installed = true;
  return 0;
}

}  // namespace varn::python
