// CallOutcome and CallError: the one record a call ends in, success or
// failure. The engine builds a fresh outcome when it counts the call and its
// layers fill it in; the durable flows synthesise outcomes for substituted
// steps; the binding turns it into the outcome dict, keys in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/error_code.h"
#include "support/json.h"

namespace varn {

// A call's failure. Field order is the key order of its dict form.
struct CallError {
  ErrorCode code = ErrorCode::E040;
  ErrorClass error_class = ErrorClass::other;
  std::optional<uint16_t> http_status;
  std::string message;
  std::optional<Json> original;

  friend bool operator==(const CallError&, const CallError&) = default;
};

inline constexpr std::string_view kResultOk = "ok";
inline constexpr std::string_view kResultError = "error";

// The outcome of one call. The member initialisers are the fresh outcome:
// version 1, result "error", no payload or error, nothing attempted, breaker
// closed. An outcome whose result is "ok" carries a payload and no error.
struct CallOutcome {
  uint32_t v = 1;
  // "ok" or "error".
  std::string result = std::string(kResultError);
  std::optional<Json> payload;
  std::optional<CallError> error;
  // Attempts this call made (0 when served from a cache or refused early).
  uint32_t attempts = 0;
  bool from_cache = false;
  // One entry per backoff wait, in order.
  std::vector<uint64_t> waits_ms;
  bool throttled = false;
  uint64_t throttle_wait_ms = 0;
  // The target's breaker state after the call.
  BreakerState breaker = BreakerState::closed;
  // "t-000042" for an engine call, "t-nested" for a direct nested call,
  // "flow-{flow id}-s{seq}" for an outcome a flow produced without running.
  std::string trace_id;

  // The outcome the engine starts a call with, under its trace id.
  static CallOutcome fresh(std::string trace_id) {
    CallOutcome outcome;
    outcome.trace_id = std::move(trace_id);
    return outcome;
  }

  bool is_ok() const { return result == kResultOk; }

  friend bool operator==(const CallOutcome&, const CallOutcome&) = default;
};

}  // namespace varn
