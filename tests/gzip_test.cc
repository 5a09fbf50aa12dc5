#include "gzip.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "helpers.h"

namespace quorvane {
namespace {

std::string imageOf(const std::string& data) {
  std::vector<uint8_t> image;
  std::string err;
  EXPECT_TRUE(gzipImage({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, &image, &err))
      << err;
  return std::string(image.begin(), image.end());
}

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(s[at + k]);
  return v;
}

TEST(GzipImage, RoundTripsThroughZlib) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"text", "hello hello hello hello"},
      {"zeros", std::string(3 << 20, '\0')},
      {"mixed", testing::sampleBytes(5 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gz = imageOf(c.data);
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
    EXPECT_EQ(le32(gz, gz.size() - 4), static_cast<uint32_t>(c.data.size()));
    std::optional<std::string> back = testing::gunzip(gz);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == c.data);
  }
}

TEST(GzipImage, EmptyInputHasZeroCrcAndLength) {
  const std::string gz = imageOf("");
  EXPECT_EQ(le32(gz, gz.size() - 8), 0u);
  EXPECT_EQ(le32(gz, gz.size() - 4), 0u);
}

TEST(GzipImage, TrailerHoldsTheCrcOfTheInput) {
  // CRC-32 check value from the standard: "123456789" -> 0xCBF43926.
  const std::string gz = imageOf("123456789");
  EXPECT_EQ(le32(gz, gz.size() - 8), 0xCBF43926u);
}

class GzipTool : public testing::ScratchDir {};

TEST_F(GzipTool, SystemGzipAcceptsTheImage) {
  const std::string data = testing::sampleBytes(1 << 20, 7);
  testing::writeText(at("x.gz"), imageOf(data));
  const std::string cmd = "gzip -t " + at("x.gz");
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  testing::writeText(at("x"), data);
  const std::string cmd3 = "gzip -dc " + at("x.gz") + " | cmp -s - " + at("x");
  EXPECT_EQ(std::system(cmd3.c_str()), 0);
}

}  // namespace
}  // namespace quorvane
