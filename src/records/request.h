// Request: the envelope of one intercepted call as the front end sends it.
// A plain value: the binding decodes it (deserialize_request), the engine
// reads it for the whole call and the durable flows build step keys from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varn {

struct Request {
  // Envelope version; the engine runs only version 1 and refuses others.
  uint32_t v = 1;
  // The policy target key of the call.
  std::string target;
  // The operation; an HTTP call's op begins with its method and a space.
  std::string op;
  // Whether the call may be repeated safely (retries, timeouts, polling).
  bool idempotent = false;
  // Hash of the call's arguments: the cache key and part of the step key.
  std::optional<std::string> args_hash;

  friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace varn
