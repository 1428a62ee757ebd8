/*
 * Checks and places the arguments of Python-callable functions against a fixed table of parameter
 * names, then converts single arguments to C++ values. `parse` takes the vectorcall form
 * (positional values followed by keyword values, with a tuple of keyword names), and `parse_tuple`
 * takes a positional tuple and a keyword dict. Both fill `values` with borrowed references, one
 * slot per name in table order, leaving null for absent ones. The `*_arg` helpers then convert one
 * slot each. Every failure sets a Python exception and returns false or an empty optional, so
 * callers only need to propagate it.
 */
#include "python/args.h"

#include <fmt/format.h>

#include "python/convert/py_text.h"
#include "support/internal_error.h"

namespace varn::python {

namespace {

void type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

}  // namespace

ArgParser::ArgParser(const char* function, std::initializer_list<const char*> names, std::size_t required)
    : function_(function), count_(names.size()), required_(required) {
  // Throws rather than sets a Python error, because a bad table is a programming error found when
  // the parser is built, not a bad call.
  if (names.size() > kMaxParams || required > names.size()) throw InternalError("argument table too large");
  std::size_t i = 0;
  for (const char* name : names) names_[i++] = name;
}

bool ArgParser::intern_names() const {
  // Names are interned in order and the loop stops at the first failure, so a non-null last slot
  // means every slot is filled. A partly filled table is resumed on the next call.
  if (count_ == 0 || interned_[count_ - 1] != nullptr) return true;
  for (std::size_t i = 0; i < count_; ++i) {
    if (interned_[i] != nullptr) continue;
    interned_[i] = PyUnicode_InternFromString(names_[i]);
    if (interned_[i] == nullptr) return false;
  }
  return true;
}

bool ArgParser::place_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject** values) const {
  if (!PyUnicode_Check(key)) {
    type_error("keywords must be strings");
    return false;
  }
  std::size_t found = count_;
  // Interned names compare by identity in the common case.
  for (std::size_t i = 0; i < count_; ++i) {
    if (key == interned_[i]) {
      found = i;
      break;
    }
  }
  // Slower fallback for an equal string that is not the interned object, compared by content
  // against the ASCII name.
  if (found == count_) {
    for (std::size_t i = 0; i < count_; ++i) {
      const int equal = PyUnicode_CompareWithASCIIString(key, names_[i]);
      if (equal == 0) {
        found = i;
        break;
      }
    }
  }
  if (found == count_) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function_, key);
    return false;
  }
  // A slot below `nargs` was already filled positionally. For example, f(1, a=2) where `a` is
  // parameter 0 gives nargs 1 and found 0.
  if (static_cast<Py_ssize_t>(found) < nargs || values[found] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function_, names_[found]);
    return false;
  }
  // Stores a borrowed reference: the caller's arguments must outlive `values`.
  values[found] = value;
  return true;
}

bool ArgParser::check_required(PyObject** values) const {
  // Only the first `required_` names are required, so required parameters must come first in the
  // table.
  for (std::size_t i = 0; i < required_; ++i) {
    if (values[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", function_, names_[i],
                   static_cast<int>(i + 1));
      return false;
    }
  }
  return true;
}

bool ArgParser::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** values) const {
  if (!intern_names()) return false;
  if (nargs > static_cast<Py_ssize_t>(count_)) {
    if (count_ == 0) {
      PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", function_, nargs);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional argument%s (%zd given)", function_,
                   static_cast<int>(count_), count_ == 1 ? "" : "s", nargs);
    }
    return false;
  }
  // `values` must have room for `count_` entries. Clearing the slots past `nargs` lets
  // `place_keyword` detect duplicates by a non-null slot.
  for (std::size_t i = 0; i < count_; ++i) values[i] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : nullptr;
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In the vectorcall layout the value for keyword name k sits right after the positional
      // arguments, at `args[nargs + k]`.
      if (!place_keyword(PyTuple_GetItem(kwnames, k), args[nargs + k], nargs, values)) return false;
    }
  }
  return check_required(values);
}

bool ArgParser::parse_tuple(PyObject* args, PyObject* kwargs, PyObject** values) const {
  if (!intern_names()) return false;
  // A null tuple counts as no positional arguments.
  const Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
  if (nargs > static_cast<Py_ssize_t>(count_)) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional argument%s (%zd given)", function_,
                 static_cast<int>(count_), count_ == 1 ? "" : "s", nargs);
    return false;
  }
  for (std::size_t i = 0; i < count_; ++i) {
    values[i] = static_cast<Py_ssize_t>(i) < nargs ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(key, value, nargs, values)) return false;
    }
  }
  return check_required(values);
}

std::optional<bool> bool_arg(const ArgParser& parser, std::size_t index, PyObject* value, bool fallback) {
  if (value == nullptr) return fallback;
  // Only the two bool singletons are accepted, so 0 and 1 are rejected.
  if (value == Py_True) return true;
  if (value == Py_False) return false;
  type_error(fmt::format("{}() argument '{}' must be bool, not {}", parser.function(), parser.name(index),
                         type_name(value, "object")));
  return std::nullopt;
}

// `value` must be non-null. Absent arguments go through `optional_str_arg` instead.
std::optional<std::string_view> str_arg(const ArgParser& parser, std::size_t index, PyObject* value) {
  if (!PyUnicode_Check(value)) {
    type_error(fmt::format("{}() argument '{}' must be str, not {}", parser.function(), parser.name(index),
                           type_name(value, "object")));
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The view points into the UTF-8 buffer held by the str object, so it stays valid only as long
  // as that object lives. Conversion fails, with the Python error already set, for strings that
  // cannot be encoded as UTF-8.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

// Outer empty means an error was set. Inner empty means the argument was absent or None.
std::optional<std::optional<std::string_view>> optional_str_arg(const ArgParser& parser, std::size_t index,
                                                                PyObject* value) {
  if (value == nullptr || value == Py_None) return std::optional<std::string_view>();
  if (!PyUnicode_Check(value)) {
    type_error(fmt::format("{}() argument '{}' must be str or None, not {}", parser.function(),
                           parser.name(index), type_name(value, "object")));
    return std::nullopt;
  }
  auto text = str_arg(parser, index, value);
  if (!text) return std::nullopt;
  return std::optional<std::string_view>(*text);
}

std::optional<uint64_t> unsigned_arg(const ArgParser& parser, std::size_t index, PyObject* value, uint64_t max) {
  if (!PyLong_Check(value)) {
    type_error(fmt::format("{}() argument '{}' must be int, not {}", parser.function(), parser.name(index),
                           type_name(value, "object")));
    return std::nullopt;
  }
  int overflow = 0;
  const long long signed_value = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (signed_value == -1 && PyErr_Occurred()) return std::nullopt;
  uint64_t result = 0;
  bool fits = false;
  // A value within the long long range fits only if it is non-negative.
  if (overflow == 0) {
    fits = signed_value >= 0;
    result = static_cast<uint64_t>(signed_value);
  } else if (overflow > 0) {
    result = PyLong_AsUnsignedLongLong(value);
    if (PyErr_Occurred()) {
      PyErr_Clear();
    } else {
      fits = true;
    }
  }
  // Negative values whose magnitude overflows long long (overflow < 0) also end up here, because
  // `fits` stays false.
  if (!fits || result > max) {
    PyErr_SetString(PyExc_OverflowError, fmt::format("{}() argument '{}' must be an int from 0 to {}",
                                                     parser.function(), parser.name(index), max)
                                             .c_str());
    return std::nullopt;
  }
  return result;
}

}  // namespace varn::python
