// How a PostgreSQL connection string appears in messages. The string carries
// the role's password, so it is never shown whole: messages show its scheme
// and what follows the last "@", and every message that comes from the
// PostgreSQL client (which echoes parts of the string back, for example a
// badly percent-encoded password) is scrubbed of the string and of the
// password before anyone sees it.
//
// Pure functions over texts; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varn {

// The text that stands for a connection string in messages: the values of
// `password` and `sslpassword` query parameters become "***"; then a text
// without "://" is "postgres://<malformed>", one without "@" after its "://"
// is shown as it stands, and otherwise everything between "://" and the last
// "@" becomes "***".
std::string redact_connection_string(std::string_view connection_string);

// The secrets of one connection string and the scrubbing of client messages.
class ConnectionSecrets {
 public:
  explicit ConnectionSecrets(std::string_view connection_string);

  // `message` with the connection string replaced by its redacted form and
  // every password (as written and percent-decoded) replaced by "***".
  std::string scrub(std::string_view message) const;

 private:
  std::string connection_string_;
  std::string redacted_;
  std::vector<std::string> passwords_;  // longest first
};

}  // namespace varn
