// The stable error codes, failure classes and breaker states that every part
// of the core exchanges about a call, with their fixed text forms, and
// VarnError, the core's error value. The text forms are what the outside sees
// (outcome dicts, VarnCoreError, events, the journal), so they never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn {

// Every code keeps its place, reserved ones included: tables that map a code
// to its text have all eighteen rows.
enum class ErrorCode : uint8_t {
  E001,  // policy document not decodable or invalid
  E002,  // reserved
  E003,  // request envelope not decodable or invalid
  E004,  // unsupported envelope version
  E005,  // reserved (retired)
  E010,  // attempts exhausted
  E011,  // the policy timeout cut off the final attempt
  E012,  // circuit breaker open, call not attempted
  E013,  // reserved
  E014,  // not retried because the call is not idempotent
  E015,  // error class not retryable; substituted failed step; failed nested call
  E016,  // poll deadline exceeded
  E020,  // reserved
  E030,  // flow lease held by another holder or lost
  E031,  // nondeterminism
  E032,  // flow dead
  E033,  // reserved
  E040,  // no journal, journal or storage failure, API misuse, construction or encoding failure
};

inline constexpr std::size_t kErrorCodeCount = 18;

// "VARN-E001" ... "VARN-E040" (always nine characters).
std::string_view error_code_text(ErrorCode code);

// The code whose text is exactly `text`, if any.
std::optional<ErrorCode> error_code_from_text(std::string_view text);

// The class of a failed attempt. The effect picks the class of its own
// failures; the engine assigns timeout and other itself.
enum class ErrorClass : uint8_t {
  conn,
  timeout,
  http,
  cancelled,
  other,
};

inline constexpr std::size_t kErrorClassCount = 5;

// "conn", "timeout", "http", "cancelled", "other": stored in journal steps and
// shown in events and outcomes.
std::string_view error_class_name(ErrorClass cls);

// Exact (case-sensitive) lookup of a class by its name.
std::optional<ErrorClass> error_class_from_name(std::string_view name);

// The circuit-breaker state an outcome reports. The engine sets closed or
// open; half_open is part of the value set and of its text form.
enum class BreakerState : uint8_t {
  closed,
  open,
  half_open,
};

// "closed", "open", "half_open".
std::string_view breaker_state_name(BreakerState state);

// The core's error value: what every fallible core operation returns. The
// binding raises it as VarnCoreError with the same code and message.
struct VarnError {
  ErrorCode code;
  std::string message;

  friend bool operator==(const VarnError&, const VarnError&) = default;
};

}  // namespace varn
