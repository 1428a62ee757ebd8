// Step payloads: the bytes the durable flows keep in a step's payload column.
// Effect results, idempotency keys, divergence markers and time steps are
// stored as payload envelopes tagged "varn.step/v1"; random steps keep the
// caller's bytes as they are. decode_payload reads both kinds back (and is
// what the binding's history reads use), so it accepts bare MessagePack
// values as well as envelopes and never fails.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "journal/journal_records.h"
#include "support/json.h"

namespace varn {

// The step envelope of `value` in its map form, or the encoder's message
// when the value cannot be written (nesting that reaches the 1024th level
// counting the envelope as the first, a binary value). Callers treat a
// failure as "no payload" except where that would store a wrong step.
std::expected<JournalBytes, std::string> encode_step_payload(const Json& value);

// The payload of a "varn.step/v1" envelope at the start of `bytes`; else the
// first MessagePack value of `bytes`, whatever it is (another envelope is
// returned whole); else none. Bytes after the first complete value are
// ignored; nothing is logged.
std::optional<Json> decode_payload(std::span<const uint8_t> bytes);

// The text of member "idempotency_key" of a JSON object; none when `value` is
// not an object, lacks the member, or the member is not text.
std::optional<std::string> read_idempotency_key(const Json& value);

// The payload of a running effect step that carries an idempotency key.
Json idempotency_key_payload(std::string_view key);

}  // namespace varn
