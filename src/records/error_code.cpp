#include "records/error_code.h"

#include <array>

#include "support/internal_error.h"

namespace varn {
namespace {

constexpr std::array<std::string_view, kErrorCodeCount> kCodeTexts = {
    "VARN-E001", "VARN-E002", "VARN-E003", "VARN-E004", "VARN-E005", "VARN-E010",
    "VARN-E011", "VARN-E012", "VARN-E013", "VARN-E014", "VARN-E015", "VARN-E016",
    "VARN-E020", "VARN-E030", "VARN-E031", "VARN-E032", "VARN-E033", "VARN-E040",
};

constexpr std::array<std::string_view, kErrorClassCount> kClassNames = {
    "conn", "timeout", "http", "cancelled", "other",
};

constexpr std::array<std::string_view, 3> kBreakerNames = {"closed", "open", "half_open"};

// The name of `value` in a table indexed by the enumeration; a value outside
// the table is a broken invariant, named by `what`.
template <class Enum, std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, Enum value, const char* what) {
  const auto index = static_cast<std::size_t>(value);
  if (index >= names.size()) throw InternalError(what);
  return names[index];
}

// The enumeration value whose name in the table is exactly `name`, if any.
template <class Enum, std::size_t N>
std::optional<Enum> named_in(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view error_code_text(ErrorCode code) { return name_in(kCodeTexts, code, "error code out of range"); }

std::optional<ErrorCode> error_code_from_text(std::string_view text) { return named_in<ErrorCode>(kCodeTexts, text); }

std::string_view error_class_name(ErrorClass cls) { return name_in(kClassNames, cls, "error class out of range"); }

std::optional<ErrorClass> error_class_from_name(std::string_view name) {
  return named_in<ErrorClass>(kClassNames, name);
}

std::string_view breaker_state_name(BreakerState state) {
  return name_in(kBreakerNames, state, "breaker state out of range");
}

}  // namespace varn
