// Reading `[target]` keys as HTTP request patterns, and matching them against
// an outbound request. Used by target resolution (resolve.h); the types here
// are plain values, built per call and owned by the caller.
//
// A key such as "GET api.example.com:8443/v1/*" is an optional method and one
// space, a host (may hold '*'), an optional ":port" and an optional path that
// starts at the first '/'. Hosts compare after Unicode lower-case mapping;
// paths compare as written.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn {

// Glob match over bytes: '*' matches any run (the empty one included), every
// other byte only itself, no escapes; the pattern must cover the whole text.
// Iterative with a single backtrack point: linear in practice, no allocation.
bool glob_matches(std::string_view pattern, std::string_view text) noexcept;

// Full Unicode case mappings (root locale, so never the Turkish or Lithuanian
// rules; context-sensitive final sigma included), over UTF-8. Byte sequences
// that are not well-formed UTF-8 are copied through unchanged, so these never
// fail. ASCII-only text takes a path that does not touch ICU.
std::string unicode_to_lower(std::string_view text);
std::string unicode_to_upper(std::string_view text);

// unicode_to_lower into `out` (replacing its contents), so a caller that maps
// many texts can reuse one buffer.
void unicode_to_lower_into(std::string_view text, std::string& out);

// The number of Unicode scalar values of well-formed UTF-8 text (every byte
// that is not a continuation byte counts once, so ill-formed text still gets
// a well-defined count).
std::size_t count_scalar_values(std::string_view text) noexcept;

// One outbound request as resolution sees it: host lower-cased, method
// upper-cased (empty becomes "GET"), path "/" when absent or empty, and the
// port given or defaulted from the scheme ("https" 443, "http" 80, exact).
// Built per call by `make`; never stored.
struct ResolutionRequest {
  std::string method;
  std::string host;
  std::string path;
  std::optional<uint16_t> port;

  static ResolutionRequest make(std::string_view method, std::string_view host,
                                std::optional<std::string_view> scheme,
                                std::optional<uint16_t> port,
                                std::optional<std::string_view> path);
};

// A key's parts as views into the key: what `TargetPattern::parse` copies.
// Resolution tests each key against the request through these before it
// copies anything.
struct TargetKeyParts {
  std::optional<std::string_view> method;
  std::string_view host;
  std::optional<uint16_t> port;
  std::optional<std::string_view> path;

  // Fails only when the host part, or the host before a valid port, is empty.
  static std::optional<TargetKeyParts> split(std::string_view key) noexcept;

  // Whether a rule with these parts accepts the request. `host` must already
  // be lower-cased.
  bool matches(const ResolutionRequest& request) const noexcept;
};

// What decides between two matching rules (see TargetPattern::precedence).
struct RuleRank {
  std::size_t wildcards = 0;
  std::size_t literal = 0;
  bool has_method = false;
  std::string_view key;

  // The '*' count and literal count of a key.
  static RuleRank of(std::string_view key, bool has_method) noexcept;

  friend std::strong_ordering operator<=>(const RuleRank& a, const RuleRank& b) noexcept;
  friend bool operator==(const RuleRank& a, const RuleRank& b) noexcept { return (a <=> b) == 0; }
};

// One `[target]` key read as a request pattern. `parse` keeps the host as
// written and leaves the counts at zero; `rule` is what resolution matches
// with: the host lower-cased and `wildcards` / `literal` filled in.
struct TargetPattern {
  std::string key;                    // the key exactly as written; what a match returns
  std::string host;                   // may hold '*'
  std::optional<std::string> method;  // "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"
  std::optional<std::string> path;    // from the first '/', case kept; may hold '*'
  std::size_t wildcards = 0;          // '*' anywhere in the key
  std::size_t literal = 0;            // scalar values of the key minus wildcards
  std::optional<uint16_t> port;

  // Fails only when the host part, or the host before a valid port, is empty.
  static std::optional<TargetPattern> parse(std::string_view key);

  // `parse`, then the host lower-cased and the counts filled in.
  static std::optional<TargetPattern> rule(std::string_view key);

  // The order in which rules are tried: fewer wildcards, then more literal
  // characters, then a rule with a method before one without, then the keys'
  // bytes ascending. Total over distinct keys.
  static std::strong_ordering precedence(const TargetPattern& a, const TargetPattern& b) noexcept;

  // Whether this rule (host already lower-cased) accepts the request.
  bool matches(const ResolutionRequest& request) const noexcept;
};

// A key with no '*' that parses and has no method, no port and no path, such
// as "api.example.com", "localhost:99999" or "host:".
bool is_bare_host_key(std::string_view key);

}  // namespace varn
