// Standard base64 with canonical padding: what decodes, and the texts that
// look like base64 but are not the one canonical encoding of their bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base64.h"

namespace varn {
namespace {

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64Test, Decodes) {
  struct Case {
    const char* input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
      {"eyJzdGF0ZSI6ImRvbmUifQ==", R"({"state":"done"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto decoded = base64_decode(c.input);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(as_text(*decoded), c.expected);
  }
}

TEST(Base64Test, RefusesNonCanonicalAndForeignText) {
  const std::vector<const char*> refused = {
      "Zg",          // padding left off
      "Zg=",         // short padding
      "Zm9vY",       // length not a multiple of four
      "Zh==",        // unused bits set in the last symbol
      "Zm9=",        // ditto with one padding character
      "Z===",        // three padding characters
      "====",        // padding only
      "Zg==Zg==",    // padding before the end
      "Zm=v",        // padding inside a group
      "Zm9v\n",      // white space
      "Zm 9v",
      "Zm9-",        // URL-safe alphabet
      "Zm9_",
      "Zm9v\xc3\xa9==",  // a non-ASCII byte
  };
  for (const char* input : refused) {
    SCOPED_TRACE(input);
    const auto decoded = base64_decode(input);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_FALSE(decoded.error().empty());
  }
  EXPECT_EQ(base64_decode("Zh==").error(), "invalid last base64 symbol 104 at offset 1");
  EXPECT_EQ(base64_decode("Zm9-").error(), "invalid base64 symbol 45 at offset 3");
  EXPECT_EQ(base64_decode("Zg=").error(), "invalid base64 length 3");
}

}  // namespace
}  // namespace varn
