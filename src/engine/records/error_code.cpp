/*
 * Maps the ErrorCode, ErrorClass and BreakerState enums to their texts by using each enumerator's
 * value as an index into a constant table. Texts map back to values by a linear search of the same
 * tables.
 */
#include "engine/records/error_code.h"

#include <array>

#include "support/internal_error.h"

namespace varn {
namespace {

// The order must match the ErrorCode enumerators, because the index is the enum value. Inserting a
// code in the middle shifts every later text.
constexpr std::array<std::string_view, kErrorCodeCount> kCodeTexts = {
    "VARN-E001", "VARN-E002", "VARN-E003", "VARN-E004", "VARN-E005", "VARN-E010",
    "VARN-E011", "VARN-E012", "VARN-E013", "VARN-E014", "VARN-E015", "VARN-E016",
    "VARN-E020", "VARN-E030", "VARN-E031", "VARN-E032", "VARN-E033", "VARN-E040",
};

constexpr std::array<std::string_view, kErrorClassCount> kClassNames = {
    "conn", "timeout", "http", "cancelled", "other",
};

constexpr std::array<std::string_view, 3> kBreakerNames = {"closed", "open", "half_open"};

}  // namespace

std::string_view error_code_text(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  // An out-of-range value, such as one cast from an unchecked integer, throws InternalError
  // instead of reading past the table.
  if (index >= kCodeTexts.size()) throw InternalError("error code out of range");
  return kCodeTexts[index];
}

std::optional<ErrorCode> error_code_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kCodeTexts.size(); ++i) {
    // Matching is exact and case-sensitive. An unknown text gives nullopt rather than an
    // exception.
    if (kCodeTexts[i] == text) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

std::string_view error_class_name(ErrorClass cls) {
  const auto index = static_cast<std::size_t>(cls);
  if (index >= kClassNames.size()) throw InternalError("error class out of range");
  return kClassNames[index];
}

std::optional<ErrorClass> error_class_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kClassNames.size(); ++i) {
    if (kClassNames[i] == name) return static_cast<ErrorClass>(i);
  }
  return std::nullopt;
}

std::string_view breaker_state_name(BreakerState state) {
  const auto index = static_cast<std::size_t>(state);
  if (index >= kBreakerNames.size()) throw InternalError("breaker state out of range");
  return kBreakerNames[index];
}

}  // namespace varn
