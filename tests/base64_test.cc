/*
 * Holds the encoder and decoder to being exact inverses on known pairs, and the decoder to
 * refusing other spellings.
 */
#include "base64.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace quorvane {
namespace {

// The last pair reaches both '+' and '/': 0xfb 0xff splits into 62, 63 and 60.
TEST(Base64, MatchesTheStandardVectorsBothWays) {
  // RFC 4648, section 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(base64(testkit::bytesOf(in)), out);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(decodeBase64(out, &bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), in);
  }
}

TEST(Base64, DecodesOnlyWhatItWouldWrite) {
  // In "Zh==" the h is 33, binary 100001; its low four bits belong to no byte and must be zero, as
  // in "Zg==".
  for (const char* text :
       {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Z-8=", "=Zg=", "Zm 9"}) {
    SCOPED_TRACE(text);
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(decodeBase64(text, &bytes));
  }
}

}  // namespace
}  // namespace quorvane
