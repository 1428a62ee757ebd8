/*
 * Turns the object an effect returned into an AttemptResult by the cheapest route that fits.
 * read_plain_ok handles an exact two-key dict by comparing key objects by identity. Otherwise, an
 * object that is_plain accepts is read in place through LiveReader by decode_attempt_result_with.
 * Anything else is first copied into a PyDoc by object_to_py_doc. LiveReader depends on is_plain
 * having passed the same object: kind() calls every unmatched value a dict, and text() reads UTF-8
 * that the is_plain walk has already produced.
 */
#include "python/convert/attempt_result_reader.h"

#include <optional>
#include <string_view>

#include "python/convert/object_doc.h"
#include "python/convert/py_text.h"
#include "records/attempt_decode.h"
#include "records/call_outcome.h"
#include "records/decode.h"
#include "records/py_doc.h"

namespace varn::python {
namespace {

using Failure = std::unexpected<std::string>;

// The live reader of the attempt-result decoder, for objects made only of
// None, bool and the exact built-in int, float, str, bytes, list, tuple and
// dict (is_plain checks that first, within the depth limit).

bool is_plain(PyObject* object, std::size_t level) {
  // bool gets its own check because PyLong_CheckExact refuses int subclasses, and bool is one. The
  // other scalars must be the exact built-in type.
  if (object == Py_None || PyBool_Check(object) || PyLong_CheckExact(object) || PyFloat_CheckExact(object) ||
      PyBytes_CheckExact(object)) {
    return true;
  }
  if (PyUnicode_CheckExact(object)) {
    // Fails for text that has no UTF-8 form, such as a lone surrogate. The error is cleared and
    // the whole object goes the general way instead. On success, the UTF-8 stays on the object for
    // LiveReader::text.
    if (PyUnicode_AsUTF8AndSize(object, nullptr) != nullptr) return true;
    PyErr_Clear();
    return false;
  }
  // The depth check comes after the scalars, so a scalar at the limit still passes and only a
  // container there is refused.
  if (level >= kPyDocMaxDepth) return false;
  if (PyList_CheckExact(object)) {
    for (Py_ssize_t i = 0, n = PyList_Size(object); i < n; ++i) {
      if (!is_plain(PyList_GetItem(object, i), level + 1)) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(object)) {
    for (Py_ssize_t i = 0, n = PyTuple_Size(object); i < n; ++i) {
      if (!is_plain(PyTuple_GetItem(object, i), level + 1)) return false;
    }
    return true;
  }
  if (PyDict_CheckExact(object)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(object, &pos, &key, &value)) {
      // Non-str keys are let through unchecked, for for_each_entry to report by type name. A
      // str-subclass key passes PyUnicode_Check but then fails is_plain's exact checks, so it
      // makes the whole object non-plain.
      if (PyUnicode_Check(key) && !is_plain(key, level + 1)) return false;
      if (!is_plain(value, level + 1)) return false;
    }
    return true;
  }
  return false;
}

// The node interface the attempt_decode templates read through. Nodes are borrowed pointers into
// the object tree.
class LiveReader {
 public:
  using Node = PyObject*;

  DocKind kind(Node value) const {
    if (value == Py_None) return DocKind::none;
    if (PyBool_Check(value)) return DocKind::boolean;
    if (PyLong_CheckExact(value)) {
      int overflow = 0;
      // Example: 2**63 overflows int64 with overflow 1 but fits uint64, so it is int_unsigned.
      // 2**64 fails both and is big_int. Any value below int64's range has overflow -1 and goes
      // straight to big_int.
      PyLong_AsLongLongAndOverflow(value, &overflow);
      if (overflow == 0) return DocKind::int_signed;
      if (overflow > 0) {
        PyLong_AsUnsignedLongLong(value);
        if (!PyErr_Occurred()) return DocKind::int_unsigned;
        // Clears the OverflowError that the unsigned attempt left, so no error stays pending.
        PyErr_Clear();
      }
      return DocKind::big_int;
    }
    if (PyFloat_CheckExact(value)) return DocKind::floating;
    if (PyUnicode_CheckExact(value)) return DocKind::text;
    if (PyBytes_CheckExact(value)) return DocKind::bytes;
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) return DocKind::list;
    return DocKind::dict;
  }
  bool boolean(Node value) const { return value == Py_True; }
  int64_t int_signed(Node value) const { return PyLong_AsLongLong(value); }
  uint64_t int_unsigned(Node value) const { return PyLong_AsUnsignedLongLong(value); }
  double floating(Node value) const { return PyFloat_AsDouble(value); }
  std::string_view text(Node value) const {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);  // cached by is_plain
    return std::string_view(data, static_cast<std::size_t>(size));
  }
  // If str() fails, the error is cleared and "0" is returned.
  std::string big_int_decimal(Node value) const {
    PyRef decimal = PyRef::steal(PyObject_Str(value));
    if (!decimal) {
      PyErr_Clear();
      return "0";
    }
    return utf8_or_empty(decimal.get());
  }
  // Lists and tuples both take this path, since kind() calls both list.
  std::size_t list_size(Node value) const {
    return static_cast<std::size_t>(PyList_CheckExact(value) ? PyList_Size(value) : PyTuple_Size(value));
  }
  Node list_at(Node value, std::size_t i) const {
    const auto index = static_cast<Py_ssize_t>(i);
    return PyList_CheckExact(value) ? PyList_GetItem(value, index) : PyTuple_GetItem(value, index);
  }
  template <typename F>
  std::optional<std::string> for_each_entry(Node value, F&& f) const {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &pos, &key, &item)) {
      std::optional<std::string> failure;
      if (PyUnicode_Check(key)) {
        failure = f(DocKey{true, text(key)}, item);
      } else {
        const std::string name = type_name(key, "unknown");
        failure = f(DocKey{false, name}, item);
      }
      if (failure) return failure;
    }
    return std::nullopt;
  }
};

// The result nearly every effect returns, an exact dict holding the interned
// keys "status" (the interned "ok") and "payload" (a plain value), read
// without the decoder's walk over the dict. Only a success is taken from
// here: anything else, a payload the reader refuses included, goes the
// general way, which gives the texts.
std::optional<AttemptResult> read_plain_ok(PyObject* object) {
  // Any size but two goes the general way.
  if (!PyDict_CheckExact(object) || PyDict_Size(object) != 2) return std::nullopt;
  // Created once, on the first call. A key that is equal but a different object fails the identity
  // test below and falls through to the slower routes.
  static PyObject* const status_key = interned_text("status");
  static PyObject* const payload_key = interned_text("payload");
  static PyObject* const ok_text = interned_text(kResultOk);
  // If any interned text could not be made, its error is cleared and the general way is taken.
  if (status_key == nullptr || payload_key == nullptr || ok_text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyObject* status = nullptr;
  PyObject* payload = nullptr;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(object, &pos, &key, &value)) {
    if (key == status_key) {
      status = value;
    } else if (key == payload_key) {
      payload = value;
    } else {
      return std::nullopt;
    }
  }
  // Level 2, because the payload sits one level inside the result dict.
  if (status != ok_text || payload == nullptr || !is_plain(payload, 2)) return std::nullopt;
  auto json = attempt_decode::to_json(LiveReader(), payload, 2);
  if (!json) return std::nullopt;
  return AttemptResult(AttemptOk{std::move(*json)});
}

}  // namespace

// Tries the fast path, then the in-place read, then the PyDoc copy, in that order.
std::expected<AttemptResult, std::string> decode_attempt_result(PyObject* object) {
  if (auto ok = read_plain_ok(object)) return std::move(*ok);
  // The top-level object is level 1.
  if (is_plain(object, 1)) return decode_attempt_result_with(LiveReader(), object);
  auto doc = object_to_py_doc(object);
  if (!doc) return Failure(std::move(doc.error()));
  return deserialize_attempt_result(*doc);
}

}  // namespace varn::python
