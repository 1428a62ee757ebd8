/*
 * Renders each EventRecord as one line of compact JSON. append_event_line writes the head members,
 * takes the kind's name from kEventNames by the variant's index, then lets std::visit pick the
 * `fields` overload for the held alternative. Each overload appends its members through `member`,
 * which sends texts to append_json_string and numbers to append_uint, so escaping lives in one
 * place.
 */
#include "engine/events/live_event.h"

#include <charconv>
#include <type_traits>

#include "support/text.h"

namespace varn {
namespace {

// Twenty digits fit the largest uint64 (18446744073709551615), so to_chars always has room here.
void append_uint(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Writers for the members after "event". Each starts with the comma.
void member(std::string& out, std::string_view key, std::string_view text) {
  // The key is appended unescaped; every caller passes a fixed literal.
  out += ",\"";
  out += key;
  out += "\":";
  append_json_string(out, text);
}

// The uint32 and uint16 fields reach this overload by widening; std::string fields go to the
// string_view one.
void member(std::string& out, std::string_view key, std::uint64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  append_uint(out, value);
}

// Twelve of the thirteen kinds share the call and target members; only RunStart does without them.
template <typename CallEvent>
void call_members(std::string& out, const CallEvent& e) {
  member(out, "call", e.call);
  member(out, "target", e.target);
}

void fields(std::string& out, const event::RunStart& e) {
  member(out, "run", e.run);
  member(out, "wall_ms", e.wall_ms);
  member(out, "pid", e.pid);
}
void fields(std::string& out, const event::CallStart& e) {
  call_members(out, e);
  member(out, "op", e.op);
}
void fields(std::string& out, const event::CacheHit& e) {
  call_members(out, e);
  member(out, "scope", cache_scope_name(e.scope));
}
void fields(std::string& out, const event::CacheMiss& e) {
  call_members(out, e);
  member(out, "scope", cache_scope_name(e.scope));
}
void fields(std::string& out, const event::Throttle& e) {
  call_members(out, e);
  member(out, "wait_ms", e.wait_ms);
}
void fields(std::string& out, const event::BreakerReject& e) { call_members(out, e); }
void fields(std::string& out, const event::BreakerHalfOpen& e) { call_members(out, e); }
void fields(std::string& out, const event::BreakerOpen& e) {
  call_members(out, e);
  member(out, "cooldown_ms", e.cooldown_ms);
}
void fields(std::string& out, const event::BreakerClose& e) { call_members(out, e); }
void fields(std::string& out, const event::AttemptStart& e) {
  call_members(out, e);
  member(out, "attempt", e.attempt);
}
void fields(std::string& out, const event::AttemptError& e) {
  call_members(out, e);
  member(out, "attempt", e.attempt);
  member(out, "class", e.error_class);
  // An absent status leaves the member out entirely, e.g. ...,"attempt":2,"class":"timeout"}.
  if (e.http_status) member(out, "http_status", *e.http_status);
}
void fields(std::string& out, const event::Backoff& e) {
  call_members(out, e);
  member(out, "attempt", e.attempt);
  member(out, "wait_ms", e.wait_ms);
}
void fields(std::string& out, const event::CallEnd& e) {
  call_members(out, e);
  member(out, "result", e.result);
  // As with http_status, no "code" member is written when the call has no error code.
  if (e.code) member(out, "code", *e.code);
  member(out, "attempts", e.attempts);
}

// Event names in the order of the LiveEvent alternatives.
constexpr std::string_view kEventNames[] = {
    "run_start",     "call_start",    "cache_hit",         "cache_miss",   "throttle",
    "breaker_reject", "breaker_half_open", "breaker_open", "breaker_close", "attempt_start",
    "attempt_error", "backoff",       "call_end",
};
// Only the count is checked; the order must still match LiveEvent by hand.
static_assert(std::size(kEventNames) == std::variant_size_v<LiveEvent>);

}  // namespace

std::string_view event::cache_scope_name(event::CacheScope scope) noexcept {
  // Any scope other than persistent is written "memory".
  return scope == event::CacheScope::persistent ? "persistent" : "memory";
}

// The name is found by the alternative's position, so reordering LiveEvent without kEventNames
// mislabels lines.
std::string_view live_event_name(const LiveEvent& event) noexcept { return kEventNames[event.index()]; }

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  // Appends the stretch [run, i) that needed no escaping, so plain text is copied in one append
  // rather than byte by byte.
  auto copy_run = [&] { out.append(text.data() + run, i - run); };
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      // A nonzero result is taken as the length of a sequence kept verbatim; zero marks the byte
      // as starting none.
      const size_t n = utf8_sequence_at(text, i);
      if (n != 0) {
        i += n;
        continue;
      }
      copy_run();
      out += "\xEF\xBF\xBD";  // U+FFFD for the byte that starts no valid sequence
      // Only the one byte is replaced; the bytes after it are examined afresh, so 0xFF followed by
      // 'a' gives U+FFFD then 'a'.
      run = ++i;
      continue;
    }
    copy_run();
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    run = ++i;
  }
  // Copies whatever follows the last escape, or the whole text when none was needed.
  copy_run();
  out += '"';
}

void append_event_line(std::string& out, const EventRecord& record) {
  // The head order is fixed: a record {1, 7, 120, Throttle{"c","t",50}} gives
  // {"v":1,"seq":7,"ms":120,"event":"throttle","call":"c","target":"t","wait_ms":50} and a line
  // feed.
  out += "{\"v\":";
  append_uint(out, record.v);
  out += ",\"seq\":";
  append_uint(out, record.seq);
  out += ",\"ms\":";
  append_uint(out, record.ms);
  out += ",\"event\":\"";
  out += live_event_name(record.event);  // a fixed name, nothing to escape
  out += '"';
  // Every `fields` overload starts each member with a comma, which is why the head ends without
  // one.
  std::visit([&](const auto& e) { fields(out, e); }, record.event);
  out += "}\n";
}

std::string event_line(const EventRecord& record) {
  std::string line;
  line.reserve(160);
  append_event_line(line, record);
  return line;
}

}  // namespace varn
