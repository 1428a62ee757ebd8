#include "support/connection_text.h"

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
  while (at <= text.size()) {
    std::size_t end = text.find('&', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view param = text.substr(at, end - at);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && is_password_key(param.substr(0, eq))) {
      on_value(at + eq + 1, end);
    }
    at = end + 1;
  }
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}

constexpr std::size_t kAlwaysMasked = 8;

// Replaces the occurrences of `what` that do not continue a run of letters
// and digits on either side (every occurrence when `what` is long).
void mask_standing(std::string& text, std::string_view what) {
  if (what.empty()) return;
  const bool anywhere = what.size() >= kAlwaysMasked;
  std::size_t at = text.find(what);
  while (at != std::string::npos) {
    const std::size_t end = at + what.size();
    const bool glued_before = at > 0 && word_byte(text[at - 1]) && word_byte(what.front());
    const bool glued_after = end < text.size() && word_byte(text[end]) && word_byte(what.back());
    if (anywhere || (!glued_before && !glued_after)) {
      text.replace(at, what.size(), kMask);
      at = text.find(what, at + kMask.size());
    } else {
      at = text.find(what, at + 1);
    }
  }
}

// Where the user information ends in the part after "://": the last "@"
// before the first "/", or npos.
std::size_t user_info_end(std::string_view rest) {
  const std::string_view authority = rest.substr(0, rest.find('/'));
  return authority.rfind('@');
}

}  // namespace

std::string redact_connection_string(std::string_view connection_string) {
  std::string masked;
  std::size_t copied = 0;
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

std::string client_connection_string(std::string_view connection_string) {
  const std::size_t scheme_end = connection_string.find("://");
  if (scheme_end == std::string_view::npos) return std::string(connection_string);
  const std::string_view rest = connection_string.substr(scheme_end + 3);
  const std::size_t end = user_info_end(rest);
  if (end == std::string_view::npos || rest.substr(0, end).find('@') == std::string_view::npos) {
    return std::string(connection_string);
  }
  std::string user_info(rest.substr(0, end));
  replace_all(user_info, "@", "%40");
  return std::string(connection_string.substr(0, scheme_end + 3)) + user_info + std::string(rest.substr(end));
}

ConnectionSecrets::ConnectionSecrets(std::string_view connection_string)
    : redacted_(redact_connection_string(connection_string)) {
  connection_strings_.emplace_back(connection_string);
  std::string for_client = client_connection_string(connection_string);
  if (for_client != connection_string) connection_strings_.push_back(std::move(for_client));
  auto add = [this](std::string_view password) {
    if (password.empty()) return;
    passwords_.emplace_back(password);
    std::string decoded = percent_decode(password);
    if (decoded != password) passwords_.push_back(std::move(decoded));
    std::string encoded(password);
    replace_all(encoded, "@", "%40");
    if (encoded != password) passwords_.push_back(std::move(encoded));
    // The client ends the user information at the first "/", "?" or "#":
    // it reads a password holding one as a host, a port or a path, and
    // quotes those pieces in its messages.
    if (password.find_first_of("/?#") != std::string_view::npos) {
      for (std::size_t begin = 0; begin <= password.size();) {
        const std::size_t end = std::min(password.find_first_of("/?#", begin), password.size());
        if (end > begin) passwords_.emplace_back(password.substr(begin, end - begin));
        begin = end + 1;
      }
    }
  };
  // The user information: between "://" and the last "@" (of the whole
  // text, as the redaction reads it, and of the part the client reads it
  // from), after the first ":".
  const std::size_t scheme_end = connection_string.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string_view rest = connection_string.substr(scheme_end + 3);
    for (const std::size_t end : {rest.rfind('@'), user_info_end(rest)}) {
      if (end == std::string_view::npos) continue;
      const std::string_view user_info = rest.substr(0, end);
      const std::size_t colon = user_info.find(':');
      if (colon != std::string_view::npos) add(user_info.substr(colon + 1));
    }
  }
  for_each_password_value(connection_string, [&](std::size_t begin, std::size_t end) {
    add(connection_string.substr(begin, end - begin));
  });
  std::sort(passwords_.begin(), passwords_.end());
  passwords_.erase(std::unique(passwords_.begin(), passwords_.end()), passwords_.end());
  std::stable_sort(passwords_.begin(), passwords_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string ConnectionSecrets::scrub(std::string_view message) const {
  std::string out(message);
  for (const std::string& text : connection_strings_) replace_all(out, text, redacted_);
  for (const std::string& password : passwords_) mask_standing(out, password);
  return out;
}

}  // namespace varn
