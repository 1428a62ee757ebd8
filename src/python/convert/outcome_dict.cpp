#include "python/convert/outcome_dict.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "python/convert/core_error.h"
#include "python/convert/object_json.h"
#include "python/convert/py_text.h"

namespace varn::python {
namespace {

// The outcome dict: interned keys, cached constants, and for each shape of
// dict (which optional keys it has) a template with every key in order, so a
// dict is a copy of its template with the values set in place: no key is
// inserted, hashed anew or reordered. The template holds the most common
// value of each key (v 1, result "ok", one attempt, not from a cache, not
// throttled, breaker closed), so a plain ok call sets only what it must.

enum OutcomeKey : std::size_t {
  k_v, k_result, k_payload, k_error, k_attempts, k_from_cache, k_waits_ms, k_throttled, k_throttle_wait_ms,
  k_breaker, k_trace_id, k_replayed, k_code, k_class, k_http_status, k_message, k_original, k_key_count
};

constexpr std::array<const char*, k_key_count> kKeyNames = {
    "v", "result", "payload", "error", "attempts", "from_cache", "waits_ms", "throttled", "throttle_wait_ms",
    "breaker", "trace_id", "replayed", "code", "class", "http_status", "message", "original"};

struct OutcomeCache {
  std::array<PyObject*, k_key_count> keys{};
  PyObject* result_ok = nullptr;
  PyObject* result_error = nullptr;
  std::array<PyObject*, 3> breakers{};
  std::array<PyObject*, kErrorClassCount> classes{};
  std::array<PyObject*, kErrorCodeCount> codes{};
  // [has payload][has error][has replayed]
  PyObject* outcome_templates[2][2][2] = {};
  // What every outcome template holds under each key (None where the value
  // is always set).
  std::array<PyObject*, k_key_count> outcome_defaults{};
  // [has http_status][has original]
  PyObject* error_templates[2][2] = {};
};

// Built once, on first use, with the interpreter lock held. A failure
// leaves the cache unset for a later try.
const OutcomeCache* outcome_cache() {
  static OutcomeCache* ready = nullptr;
  if (ready != nullptr) return ready;
  auto cache = std::make_unique<OutcomeCache>();
  for (std::size_t i = 0; i < k_key_count; ++i) {
    if ((cache->keys[i] = interned_text(kKeyNames[i])) == nullptr) return nullptr;
  }
  if ((cache->result_ok = interned_text(kResultOk)) == nullptr) return nullptr;
  if ((cache->result_error = interned_text(kResultError)) == nullptr) return nullptr;
  for (std::size_t i = 0; i < cache->breakers.size(); ++i) {
    if ((cache->breakers[i] = interned_text(breaker_state_name(static_cast<BreakerState>(i)))) == nullptr) return nullptr;
  }
  for (std::size_t i = 0; i < kErrorClassCount; ++i) {
    if ((cache->classes[i] = interned_text(error_class_name(static_cast<ErrorClass>(i)))) == nullptr) return nullptr;
  }
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    if ((cache->codes[i] = interned_text(error_code_text(static_cast<ErrorCode>(i)))) == nullptr) return nullptr;
  }
  for (PyObject*& value : cache->outcome_defaults) value = Py_None;
  const auto set_default = [&](OutcomeKey key, PyObject* value) {
    if (value == nullptr) return false;
    cache->outcome_defaults[key] = value;
    return true;
  };
  if (!set_default(k_v, PyLong_FromLong(1)) || !set_default(k_result, cache->result_ok) ||
      !set_default(k_attempts, PyLong_FromLong(1)) || !set_default(k_from_cache, Py_False) ||
      !set_default(k_throttled, Py_False) || !set_default(k_throttle_wait_ms, PyLong_FromLong(0)) ||
      !set_default(k_breaker, cache->breakers[static_cast<std::size_t>(BreakerState::closed)])) {
    return nullptr;
  }
  for (int payload = 0; payload < 2; ++payload) {
    for (int error = 0; error < 2; ++error) {
      for (int replayed = 0; replayed < 2; ++replayed) {
        std::vector<OutcomeKey> order = {k_v, k_result};
        if (payload) order.push_back(k_payload);
        if (error) order.push_back(k_error);
        order.insert(order.end(), {k_attempts, k_from_cache, k_waits_ms, k_throttled, k_throttle_wait_ms,
                                   k_breaker, k_trace_id});
        if (replayed) order.push_back(k_replayed);
        PyObject* dict = PyDict_New();
        if (dict == nullptr) return nullptr;
        for (OutcomeKey key : order) {
          if (PyDict_SetItem(dict, cache->keys[key], cache->outcome_defaults[key]) < 0) return nullptr;
        }
        cache->outcome_templates[payload][error][replayed] = dict;
      }
    }
  }
  for (int http = 0; http < 2; ++http) {
    for (int original = 0; original < 2; ++original) {
      std::vector<OutcomeKey> order = {k_code, k_class};
      if (http) order.push_back(k_http_status);
      order.push_back(k_message);
      if (original) order.push_back(k_original);
      PyObject* dict = PyDict_New();
      if (dict == nullptr) return nullptr;
      for (OutcomeKey key : order) {
        if (PyDict_SetItem(dict, cache->keys[key], Py_None) < 0) return nullptr;
      }
      cache->error_templates[http][original] = dict;
    }
  }
  ready = cache.release();
  return ready;
}

// Sets `key` of `dict` to the new reference `value`; false on failure.
bool put(PyObject* dict, PyObject* key, PyRef value) {
  return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

// put for a dict copied from an outcome template: nothing to do when the
// template already holds that very object.
bool put_outcome(const OutcomeCache& cache, PyObject* dict, OutcomeKey key, PyRef value) {
  if (value && value.get() == cache.outcome_defaults[key]) return true;
  return put(dict, cache.keys[key], std::move(value));
}

PyRef error_dict(const OutcomeCache& cache, const CallError& error) {
  PyRef dict = PyRef::steal(
      PyDict_Copy(cache.error_templates[error.http_status.has_value()][error.original.has_value()]));
  if (!dict) return dict;
  PyObject* d = dict.get();
  const auto& k = cache.keys;
  if (!put(d, k[k_code], PyRef::borrow(cache.codes[static_cast<std::size_t>(error.code)])) ||
      !put(d, k[k_class], PyRef::borrow(cache.classes[static_cast<std::size_t>(error.error_class)])) ||
      (error.http_status && !put(d, k[k_http_status], PyRef::steal(PyLong_FromLong(*error.http_status)))) ||
      !put(d, k[k_message], text_object(error.message)) ||
      (error.original && !put(d, k[k_original], json_to_object(*error.original)))) {
    return {};
  }
  return dict;
}

PyRef bool_object(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

// The outcome dict, with "replayed" last when the call was a flow step.
std::expected<PyRef, VarnError> outcome_dict(const CallOutcome& outcome, std::optional<bool> replayed) {
  const auto failed = [] {
    return std::unexpected(VarnError{ErrorCode::E040, "outcome not encodable: " + take_python_error_text()});
  };
  const OutcomeCache* cache = outcome_cache();
  if (cache == nullptr) return failed();
  const auto& k = cache->keys;
  PyRef dict = PyRef::steal(PyDict_Copy(
      cache->outcome_templates[outcome.payload.has_value()][outcome.error.has_value()][replayed.has_value()]));
  if (!dict) return failed();
  PyObject* d = dict.get();
  PyRef result = outcome.result == kResultOk      ? PyRef::borrow(cache->result_ok)
                 : outcome.result == kResultError ? PyRef::borrow(cache->result_error)
                                                  : text_object(outcome.result);
  PyRef waits = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(outcome.waits_ms.size())));
  if (!waits) return failed();
  for (std::size_t i = 0; i < outcome.waits_ms.size(); ++i) {
    PyObject* wait = PyLong_FromUnsignedLongLong(outcome.waits_ms[i]);
    if (wait == nullptr) return failed();
    PyList_SetItem(waits.get(), static_cast<Py_ssize_t>(i), wait);
  }
  const OutcomeCache& c = *cache;
  if (!put_outcome(c, d, k_v, PyRef::steal(PyLong_FromUnsignedLong(outcome.v))) ||
      !put_outcome(c, d, k_result, std::move(result)) ||
      (outcome.payload && !put(d, k[k_payload], json_to_object(*outcome.payload))) ||
      (outcome.error && !put(d, k[k_error], error_dict(c, *outcome.error))) ||
      !put_outcome(c, d, k_attempts, PyRef::steal(PyLong_FromUnsignedLong(outcome.attempts))) ||
      !put_outcome(c, d, k_from_cache, bool_object(outcome.from_cache)) || !put(d, k[k_waits_ms], std::move(waits)) ||
      !put_outcome(c, d, k_throttled, bool_object(outcome.throttled)) ||
      !put_outcome(c, d, k_throttle_wait_ms, PyRef::steal(PyLong_FromUnsignedLongLong(outcome.throttle_wait_ms))) ||
      !put_outcome(c, d, k_breaker, PyRef::borrow(c.breakers[static_cast<std::size_t>(outcome.breaker)])) ||
      !put(d, k[k_trace_id], text_object(outcome.trace_id)) ||
      (replayed && !put(d, k[k_replayed], bool_object(*replayed)))) {
    return failed();
  }
  return dict;
}

}  // namespace

std::expected<PyRef, VarnError> outcome_to_py(const CallOutcome& outcome) {
  return outcome_dict(outcome, std::nullopt);
}

std::expected<PyRef, VarnError> step_outcome_to_py(const CallOutcome& outcome, bool replayed) {
  return outcome_dict(outcome, replayed);
}

}  // namespace varn::python
