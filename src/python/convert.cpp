/*
 * Converts between Python objects and the core's values. The readers walk any Python value into
 * Json or PyDoc within a depth limit, and the writer turns Json back into Python objects. The
 * attempt-result and request decoders first try a fast path over exact built-in dicts, then fall
 * back to the general readers. Outcome dicts are copied from cached templates. Failures inside the
 * readers travel as std::string texts. Every function here needs the interpreter lock, and the
 * caches are built on first use and then kept.
 */
#include "python/convert.h"

#include "support/blocking.h"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "python/core_error.h"
#include "records/attempt_decode.h"
#include "records/decode.h"
#include "support/blocking.h"
#include "support/internal_error.h"

namespace varn::python {
namespace {

using Failure = std::unexpected<std::string>;

constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kOutOfRange = "JSON number out of range";
constexpr std::string_view kByteArray = "invalid type: byte array, expected any valid JSON value";

// Used only for names and decimal texts, where a failure is not reported: an unencodable str gives
// an empty string and the error is cleared.
std::string utf8_or_empty(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// A type's __name__ ("int"), as Python's own messages name types.
std::string type_name(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "unknown";
  }
  return utf8_or_empty(name.get());
}

std::string unsupported_type(PyObject* object) {
  // The qualified name, so a class defined inside another shows as Outer.Inner in the message.
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "unsupported type unknown";
  }
  return fmt::format("unsupported type {}", utf8_or_empty(name.get()));
}

std::string bytearray_text() { return "unexpected type: 'bytearray' object is not a JSON value"; }

// A str's UTF-8 (kept by the str object); a lone surrogate fails with the
// encoding error's text.
std::expected<std::string_view, std::string> text_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return Failure(take_python_error_text());
  return std::string_view(data, static_cast<std::size_t>(size));
}

// collections.abc.Sequence and Mapping, imported once and kept.
struct AbcClasses {
  PyObject* sequence = nullptr;
  PyObject* mapping = nullptr;
};

// A failed import or lookup is not cached, so the next call tries again; once mapping is set, both
// classes are set.
std::expected<const AbcClasses*, std::string> abc_classes() {
  static AbcClasses classes;
  if (classes.mapping != nullptr) return &classes;
  PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
  if (!module) return Failure(take_python_error_text());
  PyRef sequence = PyRef::steal(PyObject_GetAttrString(module.get(), "Sequence"));
  PyRef mapping = PyRef::steal(PyObject_GetAttrString(module.get(), "Mapping"));
  if (!sequence || !mapping) return Failure(take_python_error_text());
  // The import can run Python code that re-enters here; if the cache was filled meanwhile, the
  // stored classes stay and the references just fetched are dropped.
  if (classes.mapping == nullptr) {
    classes.sequence = sequence.release();
    classes.mapping = mapping.release();
  }
  return &classes;
}

// What an object of no concrete type the readers know counts as: a
// collections.abc.Sequence (checked first), a Mapping, or neither; failure:
// the error's text.
enum class AbstractKind { sequence, mapping, other };

std::expected<AbstractKind, std::string> abstract_kind(PyObject* object) {
  auto abc = abc_classes();
  if (!abc) return Failure(std::move(abc.error()));
  // Sequence is tested before Mapping, so an object registered as both counts as a sequence.
  for (auto [cls, kind] : {std::pair{(*abc)->sequence, AbstractKind::sequence},
                           std::pair{(*abc)->mapping, AbstractKind::mapping}}) {
    // PyObject_IsInstance may run an __instancecheck__ in Python, which can fail.
    const int result = PyObject_IsInstance(object, cls);
    if (result < 0) return Failure(take_python_error_text());
    if (result == 1) return kind;
  }
  return AbstractKind::other;
}

// Iterates any iterable, calling f(item) (borrowed) until it fails.
template <typename F>
std::optional<std::string> for_each_iterated(PyObject* iterable, F&& f) {
  PyRef iterator = PyRef::steal(PyObject_GetIter(iterable));
  if (!iterator) return take_python_error_text();
  // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check below tells
  // the two apart.
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (auto failure = f(item.get())) return failure;
  }
  if (PyErr_Occurred()) return take_python_error_text();
  return std::nullopt;
}

// Calls f(key, value) for each pair of a mapping's items().
template <typename F>
std::optional<std::string> for_each_mapping_item(PyObject* mapping, F&& f) {
  PyRef items = PyRef::steal(PyMapping_Items(mapping));
  if (!items) return take_python_error_text();
  return for_each_iterated(items.get(), [&](PyObject* pair) -> std::optional<std::string> {
    // items() may return any iterable, so each element is checked to be a tuple (subclasses
    // included) of length two.
    if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) return std::string("mapping items must be pairs");
    return f(PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1));
  });
}

// An int within 64 bits: its value, or nullopt when it is beyond.
struct IntValue {
  // is_signed tells which of the two values holds the number.
  bool is_signed;
  int64_t signed_value;
  uint64_t unsigned_value;
};

std::expected<std::optional<IntValue>, std::string> int_value(PyObject* object) {
  int overflow = 0;
  // overflow is -1 below INT64_MIN and +1 above INT64_MAX; value is meaningful only when it is 0.
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (overflow == 0) {
    // -1 is a real value too, so only a set error marks failure.
    if (value == -1 && PyErr_Occurred()) return Failure(take_python_error_text());
    return std::optional<IntValue>(IntValue{true, value, 0});
  }
  if (overflow > 0) {
    // Values above INT64_MAX may still fit 64 bits unsigned. For example 2**63 gives big =
    // 9223372036854775808, while 2**64 fails here and the error is cleared.
    const unsigned long long big = PyLong_AsUnsignedLongLong(object);
    if (!PyErr_Occurred()) return std::optional<IntValue>(IntValue{false, 0, big});
    PyErr_Clear();
  }
  // Both below INT64_MIN and above UINT64_MAX give an empty optional. read_object treats that as
  // out of range, and build_doc keeps it as a big int.
  return std::optional<IntValue>();
}

// ---------------------------------------------------------------------------
// The object reader.

std::expected<Json, std::string> read_object(PyObject* object, std::size_t level);

std::expected<Json, std::string> read_sequence_items(PyObject* object, std::size_t level) {
  // The depth is checked before iterating, so an over-deep container fails even when it is empty.
  if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
  Json array = Json::array();
  auto failure = for_each_iterated(object, [&](PyObject* item) -> std::optional<std::string> {
    auto element = read_object(item, level + 1);
    if (!element) return std::move(element.error());
    array.push_back(std::move(*element));
    return std::nullopt;
  });
  if (failure) return Failure(std::move(*failure));
  return array;
}

std::optional<std::string> read_member(Json& object, PyObject* key, PyObject* value, std::size_t level) {
  // Only str keys (subclasses included) make members; any other key fails with a text naming its
  // type.
  if (!PyUnicode_Check(key)) return non_text_key_text(type_name(key));
  auto text = text_of(key);
  if (!text) return std::move(text.error());
  auto member = read_object(value, level + 1);
  if (!member) return std::move(member.error());
  // A repeated key text overwrites the earlier member, so the last one wins.
  object[std::string(*text)] = std::move(*member);
  return std::nullopt;
}

std::expected<Json, std::string> read_object(PyObject* object, std::size_t level) {
  if (object == Py_None) return Json(nullptr);
  // bool is checked before int because bool is an int subclass.
  if (PyBool_Check(object)) return Json(object == Py_True);
  if (PyLong_Check(object)) {
    auto value = int_value(object);
    if (!value) return Failure(std::move(value.error()));
    if (!*value) return Failure(std::string(kOutOfRange));
    if (!(*value)->is_signed) return Json((*value)->unsigned_value);
    const int64_t v = (*value)->signed_value;
    // Non-negative ints are stored unsigned and negative ones signed: 5 becomes number_unsigned,
    // -5 number_integer.
    return v >= 0 ? Json(static_cast<uint64_t>(v)) : Json(v);
  }
  if (PyList_Check(object) || PyTuple_Check(object)) {
    if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
    const bool is_list = PyList_Check(object);
    const Py_ssize_t size = is_list ? PyList_Size(object) : PyTuple_Size(object);
    Json array = Json::array();
    // A list may change under a reader that calls back into Python, so its
    // size is read again at every step.
    for (Py_ssize_t i = 0; i < (is_list ? PyList_Size(object) : size); ++i) {
      PyObject* item = is_list ? PyList_GetItem(object, i) : PyTuple_GetItem(object, i);
      if (item == nullptr) return Failure(take_python_error_text());
      // Holds the borrowed item while it is read, since reading it can run Python code that drops
      // the list's reference.
      PyRef hold = PyRef::borrow(item);
      auto element = read_object(item, level + 1);
      if (!element) return element;
      array.push_back(std::move(*element));
    }
    return array;
  }
  if (PyDict_Check(object)) {
    if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
    Json result = Json::object();
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(object, &pos, &key, &value)) {
      // Key and value are borrowed from the dict and held for the length of the read, as reading
      // can run Python code.
      PyRef hold_key = PyRef::borrow(key);
      PyRef hold_value = PyRef::borrow(value);
      if (auto failure = read_member(result, key, value, level)) return Failure(std::move(*failure));
    }
    return result;
  }
  if (PyUnicode_Check(object)) {
    auto text = text_of(object);
    if (!text) return Failure(std::move(text.error()));
    return Json(std::string(*text));
  }
  // bytes has no JSON form and fails; bytearray fails with its own text.
  if (PyBytes_Check(object)) return Failure(std::string(kByteArray));
  if (PyByteArray_Check(object)) return Failure(bytearray_text());
  if (PyFloat_Check(object)) {
    const double v = PyFloat_AsDouble(object);
    if (v == -1.0 && PyErr_Occurred()) return Failure(take_python_error_text());
    // NaN and the infinities become null, as JSON has no form for them: float('inf') reads as
    // null.
    return std::isfinite(v) ? Json(v) : Json(nullptr);
  }
  // Sets and frozensets read as arrays in their iteration order.
  if (PyAnySet_Check(object)) return read_sequence_items(object, level);
  // Only an object of none of the concrete types above reaches the abc checks.
  auto kind = abstract_kind(object);
  if (!kind) return Failure(std::move(kind.error()));
  if (*kind == AbstractKind::sequence) return read_sequence_items(object, level);
  if (*kind == AbstractKind::mapping) {
    if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
    Json result = Json::object();
    auto failure = for_each_mapping_item(object, [&](PyObject* key, PyObject* value) {
      return read_member(result, key, value, level);
    });
    if (failure) return Failure(std::move(*failure));
    return result;
  }
  return Failure(unsupported_type(object));
}

// ---------------------------------------------------------------------------
// The PyDoc builder (attempt results of other than plain built-in values).

std::expected<PyDoc, std::string> build_doc(PyObject* object, std::size_t level);

std::expected<PyDoc, std::string> build_doc_items(PyObject* object, std::size_t level) {
  if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
  PyList list;
  auto failure = for_each_iterated(object, [&](PyObject* item) -> std::optional<std::string> {
    auto element = build_doc(item, level + 1);
    if (!element) return std::move(element.error());
    list.items.push_back(std::move(*element));
    return std::nullopt;
  });
  if (failure) return Failure(std::move(*failure));
  return PyDoc(std::move(list));
}

std::optional<std::string> build_entry(PyDict& dict, PyObject* key, PyObject* value, std::size_t level) {
  // Unlike read_member, a non-str key does not fail: it is kept as a PyNonTextKey carrying its
  // type's name.
  PyDictKey doc_key = PyNonTextKey{};
  if (PyUnicode_Check(key)) {
    auto text = text_of(key);
    if (!text) return std::move(text.error());
    doc_key = std::string(*text);
  } else {
    doc_key = PyNonTextKey{type_name(key)};
  }
  auto item = build_doc(value, level + 1);
  if (!item) return std::move(item.error());
  dict.entries.emplace_back(std::move(doc_key), std::move(*item));
  return std::nullopt;
}

std::expected<PyDoc, std::string> build_doc(PyObject* object, std::size_t level) {
  if (object == Py_None) return PyDoc(PyNone{});
  if (PyBool_Check(object)) return PyDoc(object == Py_True);
  if (PyLong_Check(object)) {
    auto value = int_value(object);
    if (!value) return Failure(std::move(value.error()));
    if (*value) {
      if ((*value)->is_signed) return PyDoc((*value)->signed_value);
      return PyDoc((*value)->unsigned_value);
    }
    // An int beyond 64 bits is kept as its decimal text: 2**64 becomes PyBigInt with the text
    // 18446744073709551616.
    PyRef decimal = PyRef::steal(PyObject_Str(object));
    if (!decimal) return Failure(take_python_error_text());
    return PyDoc(PyBigInt{utf8_or_empty(decimal.get())});
  }
  // Lists, tuples and sets all become PyList, in iteration order.
  if (PyList_Check(object) || PyTuple_Check(object) || PyAnySet_Check(object)) {
    return build_doc_items(object, level);
  }
  if (PyDict_Check(object)) {
    if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
    PyDict dict;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(object, &pos, &key, &value)) {
      PyRef hold_key = PyRef::borrow(key);
      PyRef hold_value = PyRef::borrow(value);
      if (auto failure = build_entry(dict, key, value, level)) return Failure(std::move(*failure));
    }
    return PyDoc(std::move(dict));
  }
  if (PyUnicode_Check(object)) {
    auto text = text_of(object);
    if (!text) return Failure(std::move(text.error()));
    return PyDoc(std::string(*text));
  }
  if (PyBytes_Check(object)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return Failure(take_python_error_text());
    // The bytes are copied, so the PyDoc does not depend on the object.
    return PyDoc(PyBytes{std::string(data, static_cast<std::size_t>(size))});
  }
  if (PyByteArray_Check(object)) return Failure(bytearray_text());
  if (PyFloat_Check(object)) {
    const double v = PyFloat_AsDouble(object);
    if (v == -1.0 && PyErr_Occurred()) return Failure(take_python_error_text());
    // Unlike read_object, a non-finite float is kept as it is.
    return PyDoc(v);
  }
  auto kind = abstract_kind(object);
  if (!kind) return Failure(std::move(kind.error()));
  if (*kind == AbstractKind::sequence) return build_doc_items(object, level);
  if (*kind == AbstractKind::mapping) {
    if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
    PyDict dict;
    auto failure = for_each_mapping_item(object, [&](PyObject* key, PyObject* value) {
      return build_entry(dict, key, value, level);
    });
    if (failure) return Failure(std::move(*failure));
    return PyDoc(std::move(dict));
  }
  return Failure(unsupported_type(object));
}

// ---------------------------------------------------------------------------
// The live reader of the attempt-result decoder, for objects made only of
// None, bool and the exact built-in int, float, str, bytes, list, tuple and
// dict (is_plain checks that first, within the depth limit).

bool is_plain(PyObject* object, std::size_t level) {
  // Scalars are plain only as their exact types. PyBool_Check needs no exact form because bool
  // cannot be subclassed. An int subclass is not plain.
  if (object == Py_None || PyBool_Check(object) || PyLong_CheckExact(object) || PyFloat_CheckExact(object) ||
      PyBytes_CheckExact(object)) {
    return true;
  }
  if (PyUnicode_CheckExact(object)) {
    // Encoding here caches the UTF-8 in the str, which LiveReader::text later reads without a
    // check; a lone surrogate makes the object not plain.
    if (PyUnicode_AsUTF8AndSize(object, nullptr) != nullptr) return true;
    PyErr_Clear();
    return false;
  }
  // Scalars pass at any depth, but containers only below kPyDocMaxDepth. So an over-deep value
  // goes the general way and fails there with the recursion text.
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
      // A non-str key is allowed and later named by its type. A str key must itself be plain, so a
      // str subclass or an unencodable key sends the dict the general way.
      if (PyUnicode_Check(key) && !is_plain(key, level + 1)) return false;
      if (!is_plain(value, level + 1)) return false;
    }
    return true;
  }
  return false;
}

// Reads a value already accepted by is_plain for the attempt decoder. Each method only classifies
// or reads, with no error checks, relying on that earlier walk.
class LiveReader {
 public:
  using Node = PyObject*;

  DocKind kind(Node value) const {
    if (value == Py_None) return DocKind::none;
    if (PyBool_Check(value)) return DocKind::boolean;
    if (PyLong_CheckExact(value)) {
      int overflow = 0;
      // Same bounds as int_value: overflow 0 is signed, above INT64_MAX up to UINT64_MAX is
      // unsigned, and anything else is a big int.
      PyLong_AsLongLongAndOverflow(value, &overflow);
      if (overflow == 0) return DocKind::int_signed;
      if (overflow > 0) {
        PyLong_AsUnsignedLongLong(value);
        if (!PyErr_Occurred()) return DocKind::int_unsigned;
        PyErr_Clear();
      }
      return DocKind::big_int;
    }
    if (PyFloat_CheckExact(value)) return DocKind::floating;
    if (PyUnicode_CheckExact(value)) return DocKind::text;
    if (PyBytes_CheckExact(value)) return DocKind::bytes;
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) return DocKind::list;
    // Anything else is taken as a dict, which holds because is_plain admitted no other container.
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
  std::string big_int_decimal(Node value) const {
    PyRef decimal = PyRef::steal(PyObject_Str(value));
    if (!decimal) {
      PyErr_Clear();
      // Falls back to the text 0 when str() fails, with the error cleared.
      return "0";
    }
    return utf8_or_empty(decimal.get());
  }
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
        // A str key gives DocKey{true, its text}; any other key gives DocKey{false, its type
        // name}, whose text lives only for the call of f.
        failure = f(DocKey{true, text(key)}, item);
      } else {
        const std::string name = type_name(key);
        failure = f(DocKey{false, name}, item);
      }
      if (failure) return failure;
    }
    return std::nullopt;
  }
};

// ---------------------------------------------------------------------------
// The JSON writer.

PyRef write_json(const Json& value, std::size_t level) {
  // Containers carry the depth: at kPyDocMaxDepth they break out of the switch to the
  // RecursionError at the end, while scalars are written at any depth.
  switch (value.type()) {
    case Json::value_t::null: return PyRef::borrow(Py_None);
    case Json::value_t::boolean: return PyRef::borrow(value.get<bool>() ? Py_True : Py_False);
    case Json::value_t::number_unsigned: return PyRef::steal(PyLong_FromUnsignedLongLong(value.get<uint64_t>()));
    case Json::value_t::number_integer: return PyRef::steal(PyLong_FromLongLong(value.get<int64_t>()));
    case Json::value_t::number_float: return PyRef::steal(PyFloat_FromDouble(value.get<double>()));
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<Py_ssize_t>(bytes.size())));
    }
    case Json::value_t::array: {
      if (level >= kPyDocMaxDepth) break;
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
      if (!list) return list;
      Py_ssize_t i = 0;
      for (const auto& element : value) {
        PyRef item = write_json(element, level + 1);
        if (!item) return item;
        // PyList_SetItem takes over the item's reference, hence the release; on an early return
        // the partly filled list is released by its PyRef.
        PyList_SetItem(list.get(), i++, item.release());
      }
      return list;
    }
    case Json::value_t::object: {
      if (level >= kPyDocMaxDepth) break;
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return dict;
      for (const auto& [key, member] : value.items()) {
        PyRef item = write_json(member, level + 1);
        if (!item) return item;
        PyRef key_text = PyRef::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        // Returns an empty PyRef with the Python error from the key's creation or the insertion
        // left set.
        if (!key_text || PyDict_SetItem(dict.get(), key_text.get(), item.get()) < 0) return {};
      }
      return dict;
    }
    // A discarded value is written as None.
    case Json::value_t::discarded: return PyRef::borrow(Py_None);
  }
  // Reached only through the depth breaks above.
  PyErr_SetString(PyExc_RecursionError, std::string(kRecursionLimit).c_str());
  return {};
}

// ---------------------------------------------------------------------------
// The outcome dict: interned keys, cached constants, and for each shape of
// dict (which optional keys it has) a template with every key in order, so a
// dict is a copy of its template with the values set in place: no key is
// inserted, hashed anew or reordered. The template holds the most common
// value of each key (v 1, result "ok", one attempt, not from a cache, not
// throttled, breaker closed), so a plain ok call sets only what it must.

enum OutcomeKey : std::size_t {
  // These values index kKeyNames and the cache's key arrays, so both lists keep the same order;
  // k_key_count is their length.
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
  // Indexed by BreakerState's value, from 0 to 2; classes and codes are indexed by ErrorClass and
  // ErrorCode values.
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

PyObject* interned(std::string_view text) {
  PyObject* object = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  // Interning makes equal texts share one object, which the fast paths below compare by identity.
  if (object != nullptr) PyUnicode_InternInPlace(&object);
  return object;
}

// Built once, on first use, with the interpreter lock held. A failure
// leaves the cache unset for a later try.
const OutcomeCache* outcome_cache() {
  // The cache is published only when fully built, so a partial build is never returned, and the
  // next call starts over.
  static OutcomeCache* ready = nullptr;
  if (ready != nullptr) return ready;
  auto cache = std::make_unique<OutcomeCache>();
  for (std::size_t i = 0; i < k_key_count; ++i) {
    if ((cache->keys[i] = interned(kKeyNames[i])) == nullptr) return nullptr;
  }
  if ((cache->result_ok = interned(kResultOk)) == nullptr) return nullptr;
  if ((cache->result_error = interned(kResultError)) == nullptr) return nullptr;
  for (std::size_t i = 0; i < cache->breakers.size(); ++i) {
    if ((cache->breakers[i] = interned(breaker_state_name(static_cast<BreakerState>(i)))) == nullptr) return nullptr;
  }
  for (std::size_t i = 0; i < kErrorClassCount; ++i) {
    if ((cache->classes[i] = interned(error_class_name(static_cast<ErrorClass>(i)))) == nullptr) return nullptr;
  }
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    if ((cache->codes[i] = interned(error_code_text(static_cast<ErrorCode>(i)))) == nullptr) return nullptr;
  }
  // Keys whose value is always set (payload, error, waits_ms, trace_id, replayed) hold None in the
  // templates.
  for (PyObject*& value : cache->outcome_defaults) value = Py_None;
  const auto set_default = [&](OutcomeKey key, PyObject* value) {
    if (value == nullptr) return false;
    cache->outcome_defaults[key] = value;
    return true;
  };
  // v, attempts and throttle_wait_ms hold int objects, and result and breaker the interned texts.
  // CPython shares small ints such as 0 and 1, so a later PyLong_FromUnsignedLong(1) is this same
  // object and put_outcome skips it.
  if (!set_default(k_v, PyLong_FromLong(1)) || !set_default(k_result, cache->result_ok) ||
      !set_default(k_attempts, PyLong_FromLong(1)) || !set_default(k_from_cache, Py_False) ||
      !set_default(k_throttled, Py_False) || !set_default(k_throttle_wait_ms, PyLong_FromLong(0)) ||
      !set_default(k_breaker, cache->breakers[static_cast<std::size_t>(BreakerState::closed)])) {
    return nullptr;
  }
  // Eight templates, one for each combination. The key order is v, result, payload if any, error
  // if any, attempts, from_cache, waits_ms, throttled, throttle_wait_ms, breaker, trace_id, then
  // replayed if any. For example [1][0][0] has 10 keys, with payload third.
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
  // Four error templates with the keys code, class, http_status if any, message, then original if
  // any, all None until filled.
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
  // An empty value (a failed conversion, its Python error set) fails without touching the dict;
  // the PyRef drops the caller's reference after SetItem has taken its own.
  return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

// put for a dict copied from an outcome template: nothing to do when the
// template already holds that very object.
bool put_outcome(const OutcomeCache& cache, PyObject* dict, OutcomeKey key, PyRef value) {
  // Identity, not equality: a value equal to the default but a different object is still stored.
  if (value && value.get() == cache.outcome_defaults[key]) return true;
  return put(dict, cache.keys[key], std::move(value));
}

PyRef text_object(std::string_view text) {
  return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyRef error_dict(const OutcomeCache& cache, const CallError& error) {
  // Indexing by has_value picks the template that has exactly this error's keys, in order.
  PyRef dict = PyRef::steal(
      PyDict_Copy(cache.error_templates[error.http_status.has_value()][error.original.has_value()]));
  if (!dict) return dict;
  PyObject* d = dict.get();
  const auto& k = cache.keys;
  // Each put only replaces a key the template already has, so the dict keeps the template's key
  // order.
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

}  // namespace

// The top level is level 1, so at most kPyDocMaxDepth - 1 containers may nest.
std::expected<Json, std::string> object_to_json(PyObject* object) { return read_object(object, 1); }

PyRef json_to_object(const Json& value) { return write_json(value, 1); }

std::expected<PyDoc, std::string> object_to_py_doc(PyObject* object) { return build_doc(object, 1); }

namespace {

// The result nearly every effect returns, an exact dict holding the interned
// keys "status" (the interned "ok") and "payload" (a plain value), read
// without the decoder's walk over the dict. Only a success is taken from
// here: anything else, a payload the reader refuses included, goes the
// general way, which gives the texts.
std::optional<AttemptResult> read_plain_ok(PyObject* object) {
  // Exactly two entries, so only status and payload may be present, each once.
  if (!PyDict_CheckExact(object) || PyDict_Size(object) != 2) return std::nullopt;
  static PyObject* const status_key = interned("status");
  static PyObject* const payload_key = interned("payload");
  static PyObject* const ok_text = interned(kResultOk);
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
    // Keys are compared by identity with the interned names, so a key built at run time with the
    // same text sends the dict the general way.
    if (key == status_key) {
      status = value;
    } else if (key == payload_key) {
      payload = value;
    } else {
      return std::nullopt;
    }
  }
  // The payload is checked at level 2, the level it has inside the result dict.
  if (status != ok_text || payload == nullptr || !is_plain(payload, 2)) return std::nullopt;
  auto json = attempt_decode::to_json(LiveReader(), payload, 2);
  if (!json) return std::nullopt;
  return AttemptResult(AttemptOk{std::move(*json)});
}

}  // namespace

std::expected<AttemptResult, std::string> decode_attempt_result(PyObject* object) {
  // Three paths in order: the plain-ok shortcut, the live decoder over a plain object, and the
  // general PyDoc build, which also gives the failure texts.
  if (auto ok = read_plain_ok(object)) return std::move(*ok);
  if (is_plain(object, 1)) return decode_attempt_result_with(LiveReader(), object);
  auto doc = object_to_py_doc(object);
  if (!doc) return Failure(std::move(doc.error()));
  return deserialize_attempt_result(*doc);
}

std::optional<Request> read_plain_request(PyObject* request) {
  if (!PyDict_CheckExact(request)) return std::nullopt;
  const Py_ssize_t size = PyDict_Size(request);
  // Three required keys (v, target, op) and two optional ones (idempotent, args_hash) bound the
  // size between 3 and 5.
  if (size < 3 || size > 5) return std::nullopt;
  static constexpr std::array<const char*, 5> kNames = {"v", "target", "op", "idempotent", "args_hash"};
  // The names interned once: the keys of a dict display in Python source are
  // interned too, so a key is usually found by identity, and only a key
  // built at run time is compared by its text.
  static const std::array<PyObject*, 5> interned_names = [] {
    std::array<PyObject*, 5> names{};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if ((names[i] = PyUnicode_InternFromString(kNames[i])) == nullptr) PyErr_Clear();  // compared by text then
    }
    return names;
  }();
  Request result;
  std::array<bool, 5> seen{};
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(request, &pos, &key, &value)) {
    // Only exact str keys are taken here; any other key leaves the fast path.
    if (!PyUnicode_CheckExact(key)) return std::nullopt;
    std::size_t field = kNames.size();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (key == interned_names[i]) {
        field = i;
        break;
      }
    }
    // Texts are compared only when no interned name matched, which also covers a name whose
    // interning failed and left a null.
    for (std::size_t i = 0; field == kNames.size() && i < kNames.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(key, kNames[i]) == 0) field = i;
    }
    // An unknown or repeated field leaves the fast path, and the general decoder then handles the
    // request.
    if (field == kNames.size() || seen[field]) return std::nullopt;
    seen[field] = true;
    switch (field) {
      case 0: {
        if (!PyLong_CheckExact(value)) return std::nullopt;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        // v must fit 32 bits unsigned: 4294967295 is accepted, while 4294967296 and -1 are not.
        if (overflow != 0 || v < 0 || v > static_cast<long long>(std::numeric_limits<uint32_t>::max())) {
          return std::nullopt;
        }
        result.v = static_cast<uint32_t>(v);
        break;
      }
      case 1:
      case 2:
      case 4: {
        // A None args_hash leaves the field as Request holds it by default.
        if (field == 4 && value == Py_None) break;
        if (!PyUnicode_CheckExact(value)) return std::nullopt;
        Py_ssize_t length = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value, &length);
        if (data == nullptr) {
          PyErr_Clear();
          return std::nullopt;
        }
        std::string text(data, static_cast<std::size_t>(length));
        if (field == 1) {
          result.target = std::move(text);
        } else if (field == 2) {
          result.op = std::move(text);
        } else {
          result.args_hash = std::move(text);
        }
        break;
      }
      default:
        // idempotent must be exactly True or False; an int such as 1 is refused.
        if (value != Py_True && value != Py_False) return std::nullopt;
        result.idempotent = value == Py_True;
    }
  }
  // v, target and op must all be present; idempotent and args_hash may be absent.
  if (!seen[0] || !seen[1] || !seen[2]) return std::nullopt;
  return result;
}

std::expected<Request, VarnError> decode_request_envelope(PyObject* request) {
  if (auto plain = read_plain_request(request)) return std::move(*plain);
  auto value = object_to_json(request);
  if (!value) return std::unexpected(VarnError{ErrorCode::E003, "request envelope not decodable: " + value.error()});
  // On the general path, a missing idempotent is filled in as false before deserialize_request
  // reads the envelope.
  if (value->is_object() && !value->contains("idempotent")) (*value)["idempotent"] = false;
  auto decoded = deserialize_request(*value);
  if (!decoded) return std::unexpected(VarnError{ErrorCode::E003, "request envelope invalid: " + decoded.error()});
  return std::move(*decoded);
}

namespace {

// The effect's Python code may end the thread (CPython's pthread_exit at the
// program's end, when it takes the interpreter lock back after I/O): its
// unwinding meets this noexcept frame first, so no destructor of ours runs
// without the lock, and the exit guard parks the thread (program_end.h).
PyObject* call_effect_callable(PyObject* callable, PyObject* number) noexcept {
  return PyObject_CallFunctionObjArgs(callable, number, nullptr);
}

}  // namespace

AttemptResult call_effect(PyObject* callable, uint32_t attempt) {
  PyRef number = PyRef::steal(PyLong_FromUnsignedLong(attempt));
  PyRef returned = number ? PyRef::steal(call_effect_callable(callable, number.get())) : PyRef();
  if (!returned) {
    // The program is being stopped: the call ends, as a cancelled one does,
    // and the exception propagates.
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) {
      throw Interrupted();
    }
    AttemptError error;
    // Any other exception becomes a failed attempt whose message carries the error's text.
    error.message = "effect callback raised: " + take_python_error_text();
    return error;
  }
  auto result = decode_attempt_result(returned.get());
  if (!result) {
    AttemptError error;
    error.message = "effect result is not a valid attempt result: " + result.error();
    return error;
  }
  return std::move(*result);
}

CallOutcome nested_outcome(AttemptResult attempt) {
  // The outcome of a nested call counts one attempt. A failure is recorded under E015, keeping the
  // attempt's class, status, message and original.
  CallOutcome outcome = CallOutcome::fresh("t-nested");
  outcome.attempts = 1;
  if (auto* ok = std::get_if<AttemptOk>(&attempt)) {
    outcome.result = std::string(kResultOk);
    outcome.payload = std::move(ok->payload);
    return outcome;
  }
  auto& failed = std::get<AttemptError>(attempt);
  outcome.error = CallError{ErrorCode::E015, failed.error_class, failed.http_status, std::move(failed.message),
                            std::move(failed.original)};
  return outcome;
}

namespace {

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
  // ok and error use the interned texts; any other result makes a new str.
  PyRef result = outcome.result == kResultOk      ? PyRef::borrow(cache->result_ok)
                 : outcome.result == kResultError ? PyRef::borrow(cache->result_error)
                                                  : text_object(outcome.result);
  // waits_ms is always a new list, since a list cannot be shared from the template.
  PyRef waits = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(outcome.waits_ms.size())));
  if (!waits) return failed();
  for (std::size_t i = 0; i < outcome.waits_ms.size(); ++i) {
    PyObject* wait = PyLong_FromUnsignedLongLong(outcome.waits_ms[i]);
    if (wait == nullptr) return failed();
    // PyList_SetItem takes over wait; on a later failure the list releases the items already set.
    PyList_SetItem(waits.get(), static_cast<Py_ssize_t>(i), wait);
  }
  const OutcomeCache& c = *cache;
  // The puts follow the template's key order. put_outcome skips values identical to the defaults,
  // so a plain ok call with one attempt writes only payload, waits_ms and trace_id.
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
  // Without replayed, the template without the replayed key is used.
  return outcome_dict(outcome, std::nullopt);
}

std::expected<PyRef, VarnError> step_outcome_to_py(const CallOutcome& outcome, bool replayed) {
  // replayed, true or false, is added as the last key.
  return outcome_dict(outcome, replayed);
}

}  // namespace varn::python
