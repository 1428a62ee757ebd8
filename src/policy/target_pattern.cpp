#include "policy/target_pattern.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <array>

namespace varn {

namespace {

constexpr std::array<std::string_view, 7> kMethods = {
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS",
};

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Root locale: the empty locale id. A null id would mean the process default
// locale, which could bring in language-specific rules (Turkish dotless i).
constexpr const char* kRootLocale = "";

template <typename MapFn>
std::string map_case(std::string_view text, MapFn map) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  // ICU counts in int32: map longer texts in pieces cut at a code point
  // boundary, each small enough that its mapping (at most three times as
  // long) still fits. Such texts never occur in practice, but the mapping
  // must not fail.
  constexpr std::size_t kChunk = std::size_t{1} << 28;
  while (!text.empty()) {
    std::size_t n = std::min(text.size(), kChunk);
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    if (n == 0) n = std::min(text.size(), kChunk);
    const std::size_t before = out.size();
    map(icu::StringPiece(text.data(), static_cast<int32_t>(n)), sink, status);
    if (U_FAILURE(status)) {
      // Keep this piece as written rather than lose it.
      out.resize(before);
      out.append(text.substr(0, n));
      status = U_ZERO_ERROR;
    }
    text.remove_prefix(n);
  }
  return out;
}

std::optional<uint16_t> parse_port(std::string_view digits) noexcept {
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// The method word that starts `key`, if it is one of kMethods followed by a
// space. Resolution splits every key on every call, so this looks for the
// space once instead of comparing the key with each word.
std::optional<std::string_view> method_prefix(std::string_view key) noexcept {
  constexpr std::size_t kLongest = 7;  // "OPTIONS"
  const std::size_t space = key.substr(0, kLongest + 1).find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view word = key.substr(0, space);
  for (std::string_view m : kMethods) {
    if (word == m) return word;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TargetKeyParts> TargetKeyParts::split(std::string_view key) noexcept {
  // Built in place in the one returned object: assembling the parts in a
  // local and copying them out cost more than the split itself (the copy
  // reads back the fields just stored, a stall per field).
  std::optional<TargetKeyParts> result(std::in_place);
  TargetKeyParts& parts = *result;
  std::string_view rest = key;
  if (auto method = method_prefix(key)) {
    parts.method = method;
    rest = key.substr(method->size() + 1);
  }
  std::string_view host_part = rest;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    host_part = rest.substr(0, slash);
    parts.path = rest.substr(slash);
  }
  if (host_part.empty()) {
    result.reset();
    return result;
  }
  parts.host = host_part;
  // A port is the digits after the last ':'. Walking back over the trailing
  // digits finds it without scanning the whole host: when the byte before
  // them is not ':', either no ':' exists or a non-digit follows the last
  // one, and there is no port either way.
  std::size_t digits_at = host_part.size();
  while (digits_at > 0 && host_part[digits_at - 1] >= '0' && host_part[digits_at - 1] <= '9') {
    --digits_at;
  }
  if (digits_at > 0 && host_part[digits_at - 1] == ':') {
    if (auto port = parse_port(host_part.substr(digits_at))) {
      const std::size_t colon = digits_at - 1;
      if (colon == 0) {
        result.reset();
        return result;
      }
      parts.port = port;
      parts.host = host_part.substr(0, colon);
    }
  }
  return result;
}

bool TargetKeyParts::matches(const ResolutionRequest& request) const noexcept {
  if (method && *method != request.method) return false;
  if (port && request.port != port) return false;
  if (!glob_matches(host, request.host)) return false;
  if (path && !glob_matches(*path, request.path)) return false;
  return true;
}

RuleRank RuleRank::of(std::string_view key, bool has_method) noexcept {
  RuleRank rank;
  rank.wildcards = static_cast<std::size_t>(std::count(key.begin(), key.end(), '*'));
  rank.literal = count_scalar_values(key) - rank.wildcards;
  rank.has_method = has_method;
  rank.key = key;
  return rank;
}

std::strong_ordering operator<=>(const RuleRank& a, const RuleRank& b) noexcept {
  if (auto c = a.wildcards <=> b.wildcards; c != 0) return c;
  if (auto c = b.literal <=> a.literal; c != 0) return c;
  if (auto c = b.has_method <=> a.has_method; c != 0) return c;
  return a.key <=> b.key;  // char_traits<char> compares as unsigned bytes
}

bool glob_matches(std::string_view pattern, std::string_view text) noexcept {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;  // position of the last '*' seen
  std::size_t mark = 0;                       // text position that '*' was last tried at
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string unicode_to_lower(std::string_view text) {
  std::string out;
  unicode_to_lower_into(text, out);
  return out;
}

void unicode_to_lower_into(std::string_view text, std::string& out) {
  // ASCII text, the usual host, is mapped in the same pass that checks it.
  out.resize(text.size());
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) break;
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (i == text.size()) return;
  out = map_case(text, [](icu::StringPiece piece, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToLower(kRootLocale, 0, piece, sink, nullptr, status);
  });
}

std::string unicode_to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return map_case(text, [](icu::StringPiece piece, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToUpper(kRootLocale, 0, piece, sink, nullptr, status);
  });
}

std::size_t count_scalar_values(std::string_view text) noexcept {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

ResolutionRequest ResolutionRequest::make(std::string_view method, std::string_view host,
                                          std::optional<std::string_view> scheme,
                                          std::optional<uint16_t> port,
                                          std::optional<std::string_view> path) {
  ResolutionRequest request;
  request.method = method.empty() ? std::string("GET") : unicode_to_upper(method);
  request.host = unicode_to_lower(host);
  request.path = (path && !path->empty()) ? std::string(*path) : std::string("/");
  if (port) {
    request.port = port;
  } else if (scheme && *scheme == "https") {
    request.port = 443;
  } else if (scheme && *scheme == "http") {
    request.port = 80;
  }
  return request;
}

std::optional<TargetPattern> TargetPattern::parse(std::string_view key) {
  auto parts = TargetKeyParts::split(key);
  if (!parts) return std::nullopt;
  TargetPattern pattern;
  pattern.key = std::string(key);
  pattern.host = std::string(parts->host);
  if (parts->method) pattern.method = std::string(*parts->method);
  if (parts->path) pattern.path = std::string(*parts->path);
  pattern.port = parts->port;
  return pattern;
}

std::optional<TargetPattern> TargetPattern::rule(std::string_view key) {
  auto pattern = parse(key);
  if (!pattern) return std::nullopt;
  pattern->host = unicode_to_lower(pattern->host);
  const RuleRank rank = RuleRank::of(key, pattern->method.has_value());
  pattern->wildcards = rank.wildcards;
  pattern->literal = rank.literal;
  return pattern;
}

std::strong_ordering TargetPattern::precedence(const TargetPattern& a,
                                               const TargetPattern& b) noexcept {
  return RuleRank{a.wildcards, a.literal, a.method.has_value(), a.key} <=>
         RuleRank{b.wildcards, b.literal, b.method.has_value(), b.key};
}

bool TargetPattern::matches(const ResolutionRequest& request) const noexcept {
  TargetKeyParts parts;
  if (method) parts.method = *method;
  parts.host = host;
  parts.port = port;
  if (path) parts.path = *path;
  return parts.matches(request);
}

bool is_bare_host_key(std::string_view key) {
  if (key.find('*') != std::string_view::npos) return false;
  auto parts = TargetKeyParts::split(key);
  return parts && !parts->method && !parts->port && !parts->path;
}

}  // namespace varn
