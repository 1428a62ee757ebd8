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

// The connection string as the PostgreSQL client is to read it. Its user
// information is everything before the last "@" of the part before the
// first "/" (where the client looks for it), as the redaction reads it; the
// client splits at the first "@", so a password holding "@" would lose its
// tail to the host name. When that part holds more than one "@", every "@"
// of the user information is written "%40"; any other string is returned
// unchanged.
std::string client_connection_string(std::string_view connection_string);

// The secrets of one connection string and the scrubbing of client messages.
class ConnectionSecrets {
 public:
  explicit ConnectionSecrets(std::string_view connection_string);

  // `message` with the connection string (as written and as handed to the
  // client) replaced by its redacted form, and each password (as written,
  // percent-decoded and as handed to the client) replaced by "***" where it
  // stands on its own: not inside a longer run of letters and digits, so
  // a short password never garbles the words around it. A password of
  // eight bytes or more is replaced wherever it appears.
  std::string scrub(std::string_view message) const;

 private:
  std::vector<std::string> connection_strings_;
  std::string redacted_;
  std::vector<std::string> passwords_;  // longest first
};

}  // namespace varn
