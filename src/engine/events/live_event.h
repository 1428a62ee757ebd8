// The events of the live feed and their line format.
//
// A `LiveEvent` is one of thirteen kinds; an `EventRecord` stamps it with the
// feed's format version, its sequence number and the engine clock. The engine's
// emitters build events on the calling thread (copying the texts they need) and
// hand them to `EventSink::emit`; the writer thread turns each record into one
// line of compact JSON with `append_event_line`. The members of a line come in
// a fixed order (v, seq, ms, event, then the kind's fields) that the front
// end's tool relies on, so lines are written by hand here rather than through
// the JSON value type, whose objects sort their keys.
//
// Error classes, error codes and call results are carried as their texts (the
// engine passes the names it shows everywhere else), which keeps this library
// free of the engine's record types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace varn {
namespace event {

// Where the cache that a cache event looked in lives; written "memory" or
// "persistent". Kept apart from the policy document's cache scope (which the
// engine includes beside this header) because the engine decides it from its
// cache plan, not from the policy text.
enum class CacheScope { memory, persistent };

std::string_view cache_scope_name(CacheScope scope) noexcept;

// First line of every feed file: the run id (the file's stem), the wall clock
// when the feed started (ms since the Unix epoch) and the process id.
struct RunStart {
  std::string run;
  std::uint64_t wall_ms = 0;
  std::uint32_t pid = 0;
};

// In every call event, `call` is the call's trace id and `target` its target key.
struct CallStart {
  std::string call;
  std::string target;
  std::string op;
};

struct CacheHit {
  std::string call;
  std::string target;
  CacheScope scope = CacheScope::memory;
};

struct CacheMiss {
  std::string call;
  std::string target;
  CacheScope scope = CacheScope::memory;
};

struct Throttle {
  std::string call;
  std::string target;
  std::uint64_t wait_ms = 0;
};

struct BreakerReject {
  std::string call;
  std::string target;
};

struct BreakerHalfOpen {
  std::string call;
  std::string target;
};

struct BreakerOpen {
  std::string call;
  std::string target;
  std::uint64_t cooldown_ms = 0;
};

struct BreakerClose {
  std::string call;
  std::string target;
};

struct AttemptStart {
  std::string call;
  std::string target;
  std::uint32_t attempt = 0;
};

// `error_class` is the error class's name ("conn", "timeout", "http",
// "cancelled", "other"), written as the member "class".
struct AttemptError {
  std::string call;
  std::string target;
  std::uint32_t attempt = 0;
  std::string error_class;
  std::optional<std::uint16_t> http_status;  // left out of the line when absent
};

struct Backoff {
  std::string call;
  std::string target;
  std::uint32_t attempt = 0;
  std::uint64_t wait_ms = 0;
};

// `result` is "ok" or "error"; `code` the error code's text ("VARN-E012"),
// absent when the call has no error.
struct CallEnd {
  std::string call;
  std::string target;
  std::string result;
  std::optional<std::string> code;  // left out of the line when absent
  std::uint32_t attempts = 0;
};

}  // namespace event

using LiveEvent = std::variant<event::RunStart, event::CallStart, event::CacheHit, event::CacheMiss,
                               event::Throttle, event::BreakerReject, event::BreakerHalfOpen,
                               event::BreakerOpen, event::BreakerClose, event::AttemptStart,
                               event::AttemptError, event::Backoff, event::CallEnd>;

// The kind's name as written in the line's "event" member ("call_start", ...).
std::string_view live_event_name(const LiveEvent& event) noexcept;

// One event as it travels to the writer and is written: v is always 1.
struct EventRecord {
  std::uint32_t v = 1;
  std::uint64_t seq = 0;
  std::uint64_t ms = 0;
  LiveEvent event;
};

// Appends the record's line (one compact JSON object and a line feed) to `out`.
void append_event_line(std::string& out, const EventRecord& record);

// The record's line as a new string.
std::string event_line(const EventRecord& record);

// Appends `text` as a JSON string literal: quotes, backslash and control
// characters escaped as a standard compact writer does ("\n", "\u001f", ...),
// everything else, non-ASCII included, kept as UTF-8. A byte that does not
// start a valid UTF-8 sequence is written as U+FFFD so that every line stays
// valid JSON.
void append_json_string(std::string& out, std::string_view text);

}  // namespace varn
