// Decoding of standard base64 (RFC 4648 alphabet A-Z, a-z, 0-9, "+", "/")
// with canonical "=" padding, as polling reads a response body it has to
// judge. Strict on purpose: a text that some lenient decoder would accept but
// that is not the one canonical encoding of its bytes is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

// The bytes that `text` encodes. Refused: a length that is not a multiple of
// four, a character outside the alphabet (white space included), "=" other
// than as one or two final padding characters, and a last symbol whose unused
// low bits are not zero. The empty text gives no bytes.
std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace varn
