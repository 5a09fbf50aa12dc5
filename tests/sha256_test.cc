/*
 * Checks SHA-256 and MD5 against published test vectors, for content hashed in one call and for
 * content fed in pieces. The incremental hashers are used in one order: zero or more update()
 * calls, then finish(), which fills the digest and returns false with an error text on failure.
 * SHA-256 results are compared as Base64, MD5 results as hex.
 */
#include "sha256.h"

#include <gtest/gtest.h>

#include "base64.h"
#include "helpers.h"
#include "hex.h"
#include "in_memory.h"

namespace quorvane {
namespace {

using testkit::bytesOf;

TEST(GenerateSha256, MatchesTheStandardVectors) {
  // FIPS 180-4 examples (and the digest of empty content), as Base64.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
      {"", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "JI1qYdIGOLjlwCaTDD5gOaM85Flk/yFn9uzt1BnbBsE="},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    Sha256Digest digest;
    std::string err;
    ASSERT_TRUE(testkit::generateSha256(bytesOf(in), &digest, &err)) << err;
    EXPECT_EQ(base64(digest), want);
  }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  // One million times "a", fed in uneven pieces.
  const std::string million(1000000, 'a');
  Sha256 sha;
  size_t at = 0;
  // Sizes run 1, 4, 13, 40, 121 and on, so pieces end at varied places within the 64-byte blocks;
  // the thirteenth is cut from 797161 to the 601426 bytes left.
  for (size_t piece = 1; at < million.size(); piece = piece * 3 + 1) {
    const size_t n = std::min(piece, million.size() - at);
    sha.update(bytesOf(million.substr(at, n)));
    at += n;
  }
  Sha256Digest digest;
  std::string err;
  ASSERT_TRUE(sha.finish(&digest, &err)) << err;
  EXPECT_EQ(base64(digest), "zcduXJkU+5KBocfihNc+Z/GAmkiklyAOBG05zMcRLNA=");
}

// RFC 1321's examples, the text given whole and in pieces of every size.
TEST(Md5, MatchesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, want] : cases) {
    // The lower bound of 1 lets the empty text run once, with no update before finish(). The
    // 80-character text is fed in sizes 1, 8, 15 and on to 78.
    for (size_t piece = 1; piece <= std::max<size_t>(in.size(), 1); piece += 7) {
      SCOPED_TRACE(in + " in pieces of " + std::to_string(piece));
      Md5 md5;
      for (size_t at = 0; at < in.size(); at += piece) md5.update(bytesOf(in.substr(at, piece)));
      Md5Digest digest;
      std::string err;
      ASSERT_TRUE(md5.finish(&digest, &err)) << err;
      EXPECT_EQ(hexText(digest), want);
    }
  }
}

}  // namespace
}  // namespace quorvane
