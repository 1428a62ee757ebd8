/*
 * Masks PostgreSQL connection strings for display and scrubs client messages of their secrets.
 * redact_connection_string first puts "***" over each password or sslpassword query value, then
 * over the user information between "://" and the last "@". ConnectionSecrets is built once per
 * string. It collects the user-information password and every password query value, each as
 * written and percent-decoded, sorted longest first. scrub replaces the whole string before
 * replacing any password.
 */
#include "journal/connection_text.h"

#include <algorithm>

namespace varn {

namespace {

constexpr std::string_view kMask = "***";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes what decodes; a malformed escape stays as written (the
// client refuses such a string, but its message may still echo it).
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound i + 2 < size requires both hex digits to exist, so a "%4" at the very end stays as
    // written; "a%41b" gives hi = 4, lo = 1, so 65, and yields "aAb".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_password_key(std::string_view key) {
  // The key is compared after decoding, so "pass%77ord" also counts as a password key.
  const std::string decoded = percent_decode(key);
  return decoded == "password" || decoded == "sslpassword";
}

// Calls on_value(begin, end) for the value of each password parameter in the
// query part of the string (after the first "?", parameters split at "&").
template <typename OnValue>
void for_each_password_value(std::string_view text, OnValue on_value) {
  const std::size_t query = text.find('?');
  if (query == std::string_view::npos) return;
  std::size_t at = query + 1;
  // The bound at <= size lets a trailing "&" or "?" give one empty parameter, and the loop ends
  // once at = end + 1 passes the size; a parameter without "=" is skipped.
  while (at <= text.size()) {
    std::size_t end = text.find('&', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view param = text.substr(at, end - at);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && is_password_key(param.substr(0, eq))) {
      // The offsets index the whole text, not param: for "x?password=pw", at = 2 and eq = 8, so
      // the value spans 11 to 13.
      on_value(at + eq + 1, end);
    }
    at = end + 1;
  }
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // Searching resumes after the inserted text, so a replacement that contains `what` is not
  // matched again and the loop ends.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string redact_connection_string(std::string_view connection_string) {
  std::string masked;
  std::size_t copied = 0;
  // Each value becomes "***" while the text between values is copied unchanged; the tail after the
  // last value is appended below.
  for_each_password_value(connection_string, [&](std::size_t begin, std::size_t end) {
    masked.append(connection_string.substr(copied, begin - copied));
    masked.append(kMask);
    copied = end;
  });
  masked.append(connection_string.substr(copied));

  const std::size_t scheme_end = masked.find("://");
  if (scheme_end == std::string::npos) return "postgres://<malformed>";
  const std::string_view rest = std::string_view(masked).substr(scheme_end + 3);
  const std::size_t last_at = rest.rfind('@');
  if (last_at == std::string_view::npos) return masked;
  return masked.substr(0, scheme_end) + "://" + std::string(kMask) + "@" + std::string(rest.substr(last_at + 1));
}

ConnectionSecrets::ConnectionSecrets(std::string_view connection_string)
    : connection_string_(connection_string), redacted_(redact_connection_string(connection_string)) {
  auto add = [this](std::string_view password) {
    // Empty values are not kept, since replace_all would do nothing with them.
    if (password.empty()) return;
    passwords_.emplace_back(password);
    std::string decoded = percent_decode(password);
    // The decoded spelling is kept only when it differs, so a message echoing either spelling is
    // scrubbed.
    if (decoded != password) passwords_.push_back(std::move(decoded));
  };
  // The user information: between "://" and the last "@", after the first ":".
  const std::size_t scheme_end = connection_string.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string_view rest = connection_string.substr(scheme_end + 3);
    const std::size_t last_at = rest.rfind('@');
    if (last_at != std::string_view::npos) {
      const std::string_view user_info = rest.substr(0, last_at);
      const std::size_t colon = user_info.find(':');
      // The text before the first ":" is the user name; the password is everything after it,
      // further colons included.
      if (colon != std::string_view::npos) add(user_info.substr(colon + 1));
    }
  }
  for_each_password_value(connection_string, [&](std::size_t begin, std::size_t end) {
    add(connection_string.substr(begin, end - begin));
  });
  // Longest first, so a password containing a shorter one is replaced whole: with "abc" and "ab",
  // "abc" goes first and no "c" is left behind.
  std::sort(passwords_.begin(), passwords_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string ConnectionSecrets::scrub(std::string_view message) const {
  std::string out(message);
  // The whole string goes first, because replacing its passwords first would stop it from matching
  // and leave the rest of it unmasked.
  replace_all(out, connection_string_, redacted_);
  for (const std::string& password : passwords_) replace_all(out, password, kMask);
  return out;
}

}  // namespace varn
