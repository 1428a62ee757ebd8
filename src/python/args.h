// The one argument parser of the module's methods: fast calls with keywords
// (and the constructor's tuple and dict). Parameter names are interned once;
// parsing allocates nothing. Every refusal is the interpreter's TypeError
// naming the function and parameter, raised before the method body runs:
//
//   static ArgParser parser("execute", {"request", "effect", "idempotency_key"}, 2);
//   PyObject* values[3];
//   if (!parser.parse(args, nargs, kwnames, values)) return nullptr;
//
// Values are borrowed; an omitted optional parameter is null.
#pragma once

#include "python/convert/py_ref.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace varn::python {

class ArgParser {
 public:
  static constexpr std::size_t kMaxParams = 6;

  ArgParser(const char* function, std::initializer_list<const char*> names, std::size_t required);

  // METH_FASTCALL | METH_KEYWORDS arguments. False with a TypeError set.
  bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** values) const;
  // tp_new-style arguments (kwargs may be null).
  bool parse_tuple(PyObject* args, PyObject* kwargs, PyObject** values) const;

  std::string_view function() const noexcept { return function_; }
  const char* name(std::size_t index) const noexcept { return names_[index]; }

 private:
  bool intern_names() const;
  // Stores keyword `key` (a str) into `values`; false with an error set.
  bool place_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject** values) const;
  bool check_required(PyObject** values) const;

  const char* function_;
  std::array<const char*, kMaxParams> names_{};
  std::size_t count_ = 0;
  std::size_t required_ = 0;
  mutable std::array<PyObject*, kMaxParams> interned_{};  // kept for the process
};

// Conversions of parsed values, each raising the interpreter's error naming
// the parameter (`parser`, `index`) when the value does not fit.
// A bool (True/False only, not an int); an omitted value gives `fallback`.
std::optional<bool> bool_arg(const ArgParser& parser, std::size_t index, PyObject* value, bool fallback);
// A str (its UTF-8, valid while the object lives) or None/omitted (nullopt
// inside the outer optional). Outer nullopt: an error is set.
std::optional<std::optional<std::string_view>> optional_str_arg(const ArgParser& parser, std::size_t index,
                                                                PyObject* value);
std::optional<std::string_view> str_arg(const ArgParser& parser, std::size_t index, PyObject* value);
// An int in 0..max: TypeError for a non-int, OverflowError outside the range.
std::optional<uint64_t> unsigned_arg(const ArgParser& parser, std::size_t index, PyObject* value, uint64_t max);

}  // namespace varn::python
