// AttemptResult: what one attempt of an effect produced, either a payload or
// a classed failure. Effects (the binding's bridges) build it for every
// attempt, never failing; the engine's attempt loop consumes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "records/error_code.h"
#include "support/json.h"

namespace varn {

// The attempt succeeded with this response (possibly the JSON null).
struct AttemptOk {
  Json payload;

  friend bool operator==(const AttemptOk&, const AttemptOk&) = default;
};

// The attempt failed. Fields keep the order of the document form: class,
// http_status, retry_after_ms, message, original.
struct AttemptError {
  ErrorClass error_class = ErrorClass::other;
  std::optional<uint16_t> http_status;
  // A wait the server asked for before the next attempt.
  std::optional<uint64_t> retry_after_ms;
  std::string message;
  // The effect's own record of the failure, carried through untouched.
  std::optional<Json> original;

  friend bool operator==(const AttemptError&, const AttemptError&) = default;
};

using AttemptResult = std::variant<AttemptOk, AttemptError>;

}  // namespace varn
