#include "python/flow_methods.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "flows/flow_manager.h"
#include "journal/journal_clock.h"
#include "python/args.h"
#include "python/awaited/active_flow.h"
#include "python/awaited/async_guard.h"
#include "python/convert/core_error.h"
#include "python/convert/object_json.h"
#include "python/convert/py_text.h"
#include "python/lifetime/call_gil.h"
#include "python/sync_effect.h"
#include "support/internal_error.h"

namespace varn::python {
namespace {

constexpr uint32_t kAttemptCap = 3;
constexpr Ttl kDefaultLease{30, 0};

// Inside an effect of this module: a synchronous one on this thread, or the
// task of a guarded asynchronous one.
bool inside_effect() { return in_sync_effect() || async_in_effect(); }

std::shared_ptr<OpenFlowClaim> installed_claim(ActiveFlowSlot& slot) {
  std::lock_guard lock(slot.installed_mutex);
  return slot.installed_claim;
}

// With the slot's lock held. The claim let go of is released after the
// small lock: its end takes the register's lock.
void set_installed_claim(ActiveFlowSlot& slot, std::shared_ptr<OpenFlowClaim> claim) {
  std::lock_guard lock(slot.installed_mutex);
  std::swap(slot.installed_claim, claim);
}

// A signed 64-bit int argument: the interpreter's TypeError for a non-int,
// OverflowError outside the range.
std::optional<int64_t> int64_arg(const ArgParser& parser, std::size_t index, PyObject* value) {
  if (!PyLong_Check(value)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("{}() argument '{}' must be int, not {}", parser.function(),
                                                 parser.name(index), type_name(value, "object"))
                                         .c_str());
    return std::nullopt;
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (number == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow != 0) {
    PyErr_SetString(PyExc_OverflowError,
                    fmt::format("{}() argument '{}' must be an int from -9223372036854775808 to 9223372036854775807",
                                parser.function(), parser.name(index))
                        .c_str());
    return std::nullopt;
  }
  return static_cast<int64_t>(number);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

bool printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:          // Cc
    case U_FORMAT_CHAR:           // Cf
    case U_SURROGATE:             // Cs
    case U_PRIVATE_USE_CHAR:      // Co
    case U_UNASSIGNED:            // Cn
    case U_LINE_SEPARATOR:        // Zl
    case U_PARAGRAPH_SEPARATOR:   // Zp
    case U_SPACE_SEPARATOR:       // Zs
      return false;
    default:
      return true;
  }
}

// The status text's code points (a lone surrogate included).
std::optional<std::u32string> code_points(PyObject* text) {
  const Py_ssize_t length = PyUnicode_GetLength(text);
  if (length < 0) return std::nullopt;
  Py_UCS4* copy = PyUnicode_AsUCS4Copy(text);
  if (copy == nullptr) return std::nullopt;
  std::u32string points(copy, copy + length);
  PyMem_Free(copy);
  return points;
}

struct HolderState {
  std::mutex mutex;
  pid_t pid = 0;
  std::string holder;
};

std::string draw_nonce() {
  uint64_t nonce = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&nonce);
  std::size_t filled = 0;
  while (filled < sizeof nonce) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof nonce - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw InternalError(fmt::format("the operating system's random source failed: errno {}", errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return fmt::format("{:016x}", nonce);
}

// The lease of an entered flow; 30 s when none is given.
std::optional<Ttl> lease_arg(const ArgParser& parser, PyObject* value) {
  if (value == nullptr || value == Py_None) return kDefaultLease;
  const auto ms = unsigned_arg(parser, 4, value, UINT64_MAX);
  if (!ms) return std::nullopt;
  return Ttl::from_ms(*ms);
}

// Optional str arguments copied out of their objects.
std::optional<std::optional<std::string>> owned_optional_str(const ArgParser& parser, std::size_t index,
                                                             PyObject* value) {
  const auto text = optional_str_arg(parser, index, value);
  if (!text) return std::nullopt;
  if (!*text) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**text));
}

PyObject* outside_a_flow(std::string_view method) {
  return raise_varn_error(ErrorCode::E040, fmt::format("{} called outside a flow", method));
}

PyObject* inside_an_effect(std::string_view method) {
  return raise_varn_error(ErrorCode::E040, fmt::format("{} called from inside an effect", method));
}

// Runs a value step under the slot. Inside an effect the caller's own step
// holds the slot: a synchronous effect gets `passthrough` always, an
// asynchronous one while a flow is open; no flow gives "called outside a
// flow". `step` runs with the handle, the interpreter lock given up at the
// journal's I/O; `to_python` converts its value after the lock is back.
template <typename Passthrough, typename Step, typename ToPython>
PyObject* value_step(const FlowMethodTarget& target, std::string_view method, Passthrough passthrough, Step step,
                     ToPython to_python) {
  if (in_sync_effect()) return passthrough();
  ActiveFlowSlot& slot = *target.active_flow;
  if (async_in_effect()) {
    if (slot.open.load(std::memory_order_acquire)) return passthrough();
    return outside_a_flow(method);
  }
  if (refuse_wait_on_own_loop(slot, method)) return nullptr;
  std::optional<decltype(step(std::declval<FlowHandle&>()))> result;
  {
    CallGil gil;
    ActiveFlowGuard guard = take_handle_lock(slot.mutex, gil);
    if (*guard) result.emplace(step(**guard));
  }
  if (!result) return outside_a_flow(method);
  if (!*result) return raise_varn_error(result->error());
  return to_python(**result);
}

}  // namespace

std::string flow_lease_holder() {
  static HolderState state;
  std::lock_guard lock(state.mutex);
  const pid_t pid = ::getpid();
  if (state.pid != pid) {  // first use, or a fork child
    state.holder = fmt::format("pid-{}-{}", pid, draw_nonce());
    state.pid = pid;
  }
  return state.holder;
}

std::string quoted_literal(const std::u32string& text) {
  std::string out = "\"";
  for (const char32_t c : text) {
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      default:
        if (printable(c)) {
          append_utf8(out, c);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        }
    }
  }
  out += '"';
  return out;
}

PyObject* enter_flow(const FlowMethodTarget& target, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgParser parser("enter_flow", {"entrypoint", "args_hash", "code_hash", "explicit_key", "lease_ms"},
                                2);
  PyObject* values[5];
  if (!parser.parse(args, nargs, kwnames, values)) return nullptr;
  const auto entrypoint = str_arg(parser, 0, values[0]);
  if (!entrypoint) return nullptr;
  const auto args_hash = str_arg(parser, 1, values[1]);
  if (!args_hash) return nullptr;
  auto code_hash = owned_optional_str(parser, 2, values[2]);
  if (!code_hash) return nullptr;
  auto explicit_key = owned_optional_str(parser, 3, values[3]);
  if (!explicit_key) return nullptr;
  const auto lease = lease_arg(parser, values[4]);
  if (!lease) return nullptr;
  // The step running the effect holds `runtime` or the slot, or both.
  if (inside_effect()) return inside_an_effect("enter_flow");
  if (refuse_wait_on_own_loop(*target.active_flow, "enter_flow")) return nullptr;

  std::shared_ptr<Journal> journal = target.engine->journal();
  if (!journal) return raise_varn_error(ErrorCode::E040, kNoJournal);
  const FlowManager manager(flow_lease_holder(), *lease, kAttemptCap, target.engine, std::move(journal),
                            std::make_shared<SystemClock>());

  std::expected<std::unique_ptr<FlowHandle>, VarnError> entered = std::unexpected(VarnError{});
  {
    CallGil gil;
    auto runtime_lock = take_handle_lock(*target.runtime, gil);
    entered = manager.enter(*entrypoint, *args_hash, std::move(*code_hash), std::move(*explicit_key),
                            installed_claim(*target.active_flow));
  }
  // A failed entry installs nothing: a flow open before stays open.
  if (!entered) return raise_varn_error(entered.error());

  Json info = Json::object();
  info["flow_id"] = (*entered)->flow_id();
  info["replay"] = (*entered)->replay_only();
  info["status"] = std::string(flow_status_name((*entered)->status_at_entry()));

  {
    CallGil gil;
    std::unique_ptr<FlowHandle> replaced;
    {
      ActiveFlowGuard guard = take_handle_lock(target.active_flow->mutex, gil);
      replaced = std::exchange(*guard, std::move(*entered));
      target.active_flow->open.store(true, std::memory_order_release);
      set_installed_claim(*target.active_flow, (*guard)->claim());
    }
    if (replaced) {
      gil.release();
      replaced.reset();  // teardown: joins its heartbeat; its flow stays running
    }
  }

  PyRef result = json_to_object(info);
  if (!result) return raise_varn_error(ErrorCode::E040, "flow info not encodable: " + take_python_error_text());
  return result.release();
}

PyObject* exit_flow(const FlowMethodTarget& target, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgParser parser("exit_flow", {"status"}, 1);
  PyObject* values[1];
  if (!parser.parse(args, nargs, kwnames, values)) return nullptr;
  PyObject* status_object = values[0];
  if (!PyUnicode_Check(status_object)) {
    str_arg(parser, 0, status_object);  // the interpreter's TypeError naming the parameter
    return nullptr;
  }
  // The status comes first, flow or no flow.
  FlowStatus status = FlowStatus::completed;
  if (PyUnicode_CompareWithASCIIString(status_object, "completed") == 0) {
    status = FlowStatus::completed;
  } else if (PyUnicode_CompareWithASCIIString(status_object, "failed") == 0) {
    status = FlowStatus::failed;
  } else {
    auto points = code_points(status_object);
    if (!points) return nullptr;
    return raise_varn_error(ErrorCode::E040,
                            "exit_flow status must be \"completed\" or \"failed\", got " + quoted_literal(*points));
  }
  if (inside_effect()) return inside_an_effect("exit_flow");
  if (refuse_wait_on_own_loop(*target.active_flow, "exit_flow")) return nullptr;

  std::expected<void, VarnError> completed;
  {
    CallGil gil;
    std::unique_ptr<FlowHandle> handle;
    {
      // Completed under the flow's lock, like a step: a completion the
      // journal did not take leaves the flow open here, for the program's
      // next exit_flow, and no step gets between.
      ActiveFlowGuard guard = take_handle_lock(target.active_flow->mutex, gil);
      if (*guard) {
        gil.release();
        completed = (*guard)->complete(status);
        if ((*guard)->finished()) {
          handle = std::move(*guard);
          target.active_flow->open.store(false, std::memory_order_release);
          set_installed_claim(*target.active_flow, nullptr);
        }
      }
    }
    handle.reset();  // teardown of a finished flow
  }  // the interpreter lock is back from here on
  if (!completed) return raise_varn_error(completed.error());
  Py_RETURN_NONE;
}

PyObject* journal_time(const FlowMethodTarget& target, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static const ArgParser parser("journal_time", {"key", "now_ms"}, 2);
  PyObject* values[2];
  if (!parser.parse(args, nargs, kwnames, values)) return nullptr;
  const auto key = str_arg(parser, 0, values[0]);
  if (!key) return nullptr;
  const auto now = int64_arg(parser, 1, values[1]);
  if (!now) return nullptr;
  return value_step(
      target, "journal_time", [&] { return PyLong_FromLongLong(*now); },
      [&](FlowHandle& flow) { return flow.journal_time(*key, *now); },
      [](int64_t value) { return PyLong_FromLongLong(value); });
}

PyObject* journal_random(const FlowMethodTarget& target, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const ArgParser parser("journal_random", {"key", "data"}, 2);
  PyObject* values[2];
  if (!parser.parse(args, nargs, kwnames, values)) return nullptr;
  const auto key = str_arg(parser, 0, values[0]);
  if (!key) return nullptr;
  // What bytes() accepts, except a str and an int (bytes(5) would be five
  // zero bytes): bytes, bytearray, buffers, iterables of ints 0..255.
  PyRef data = PyRef::steal(PyBytes_FromObject(values[1]));
  if (!data) {
    // The interpreter's "cannot convert 'str' object to bytes" names no
    // parameter; say which one, as for every other argument.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, fmt::format("{}() argument '{}' must be bytes, not {}", parser.function(),
                                                 parser.name(1), type_name(values[1], "object"))
                                         .c_str());
    return nullptr;
  }
  char* buffer = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.get(), &buffer, &size) < 0) return nullptr;
  return value_step(
      target, "journal_random", [&]() -> PyObject* { return data.release(); },
      [&](FlowHandle& flow) {
        return flow.journal_random(*key, std::span(reinterpret_cast<const uint8_t*>(buffer),
                                                   static_cast<std::size_t>(size)));
      },
      [](const JournalBytes& bytes) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size()));
      });
}

PyObject* recorded_idempotency_key(const FlowMethodTarget& target, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static const ArgParser parser("recorded_idempotency_key", {"step_key"}, 1);
  PyObject* values[1];
  if (!parser.parse(args, nargs, kwnames, values)) return nullptr;
  const auto step_key = str_arg(parser, 0, values[0]);
  if (!step_key) return nullptr;
  // Meant for the adapter before its call; inside an effect the step that
  // runs it holds the slot, and no key is due.
  if (inside_effect()) Py_RETURN_NONE;
  if (refuse_wait_on_own_loop(*target.active_flow, "recorded_idempotency_key")) return nullptr;
  std::optional<std::string> key;
  {
    CallGil gil;
    ActiveFlowGuard guard = take_handle_lock(target.active_flow->mutex, gil);
    if (*guard) key = (*guard)->recorded_idempotency_key(*step_key);
  }
  if (!key) Py_RETURN_NONE;
  return text_object(*key).release();
}

}  // namespace varn::python
