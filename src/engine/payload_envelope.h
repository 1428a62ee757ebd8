// The payload envelope: a schema tag and a JSON payload written as one
// MessagePack map, the form in which the persistent cache stores a response
// ("varn.cache/v1") and the durable flows store step payloads
// ("varn.step/v1"). One writer and one reader serve both; the reader takes
// the struct name that its error texts carry ("CachePayloadOwned" for cache
// entries, "StepPayloadOwned" for steps), since stored journals and users'
// logs know the envelope by those names.
//
// Written form: a map of exactly two entries, "schema" (str) then "payload"
// (the value as support/msgpack.h writes it, object keys ascending). The
// reader also takes the two-element array form [tag, payload], the keys in
// any order, the unsigned keys 0 and 1 for "schema" and "payload", and skips
// other keys with their values. Bytes after the envelope are ignored.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace varn {

// A decoded envelope. The cache calls it CachePayloadOwned, the flows
// StepPayloadOwned; the form is the same.
struct PayloadEnvelope {
  std::string schema;
  Json payload;

  friend bool operator==(const PayloadEnvelope&, const PayloadEnvelope&) = default;
};

using CachePayloadOwned = PayloadEnvelope;
using StepPayloadOwned = PayloadEnvelope;

// The names the reader's error texts give the envelope.
inline constexpr std::string_view kCachePayloadStruct = "CachePayloadOwned";
inline constexpr std::string_view kStepPayloadStruct = "StepPayloadOwned";

// The tags.
inline constexpr std::string_view kCachePayloadSchema = "varn.cache/v1";
inline constexpr std::string_view kStepPayloadSchema = "varn.step/v1";

// The envelope's bytes in its map form, or the encoder's message when the
// payload has no MessagePack form here (a container at the 1024th nesting
// level counting the envelope's own map as the first, a binary value).
std::expected<std::vector<uint8_t>, std::string> encode_payload_envelope(std::string_view schema,
                                                                         const Json& payload);

// Reads one envelope from the start of `bytes`; `struct_name` is the name
// the type errors carry. Failures give the reader's text, for example
// "missing field `payload`", "duplicate field `schema`", "invalid type:
// integer `5`, expected struct CachePayloadOwned", "invalid length 1,
// expected struct StepPayloadOwned with 2 elements", "array had incorrect
// length, expected 2", "invalid type: unit value, expected field identifier".
// Nesting is limited as in support/msgpack.h (the envelope is level 1); NaN
// and infinity read as null; bin, ext and non-string map keys inside the
// payload fail the read.
std::expected<PayloadEnvelope, std::string> read_payload_envelope(std::span<const uint8_t> bytes,
                                                                  std::string_view struct_name);

}  // namespace varn
