/*
 * Checks the gzip compressor from both ends: whole images built in memory, and the streaming call
 * with its reader, sink and writer supplied by the test. Images are unpacked again with zlib or
 * the system's gzip, and header and trailer bytes are compared directly. Small chunks make modest
 * inputs cross many chunk boundaries, where joining could go wrong. The stream test shares one
 * input offset between runs, so it has to be rewound before the input is read again.
 */
#include "gzip.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "helpers.h"
#include "in_memory.h"

namespace quorvane {
namespace {

// A failed compression is recorded with its error but does not stop the caller, which goes on with
// whatever the image holds.
std::string imageOf(const std::string& data, GzipSettings settings = {}) {
  std::vector<uint8_t> image;
  std::string err;
  EXPECT_TRUE(testkit::gzipImage(testkit::bytesOf(data), settings, &image, &err)) << err;
  return std::string(image.begin(), image.end());
}

// Goes from the highest byte down, so 01 02 00 00 gives 0x0201 = 513. The cast keeps a byte above
// 0x7F from being sign-extended over the higher bits where char is signed.
uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(s[at + k]);
  return v;
}

// Small chunks, so modest inputs cross many chunk boundaries.
constexpr size_t kSmallChunk = 64 << 10;

using testkit::ownExecutable;

TEST(GzipImage, RoundTripsThroughZlib) {
  struct Case {
    const char* name;
    std::string data;
  };
  // Sizes on either side of one chunk catch mistakes at the boundary; the others cover no input,
  // data that barely shrinks and data that shrinks greatly.
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"chunk minus one", testkit::sampleBytes(kSmallChunk - 1)},
      {"one chunk", testkit::sampleBytes(kSmallChunk)},
      {"chunk plus one", testkit::sampleBytes(kSmallChunk + 1)},
      {"incompressible", testkit::randomBytes(5 * kSmallChunk + 17)},
      {"zeros", std::string(3 << 20, '\0')},
      {"real executable", ownExecutable().substr(0, 4 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gz = imageOf(c.data, {kSmallChunk, 2});
    // A gzip header takes 10 bytes and the trailer 8. The offsets below count from the end, so a
    // shorter image must stop the test here.
    ASSERT_GE(gz.size(), 18u);
    // The header is fixed, with no flags, name or time, so equal input can give equal images. The
    // explicit length 10 is needed because the literal contains NUL bytes.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
    EXPECT_EQ(le32(gz, gz.size() - 4), static_cast<uint32_t>(c.data.size()));
    std::optional<std::string> back = testkit::gunzip(gz);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == c.data);
  }
}

TEST(GzipImage, SameBytesWhateverTheNumberOfWorkers) {
  const std::string data = ownExecutable().substr(0, 3 << 20) + testkit::sampleBytes(100000);
  const std::string one = imageOf(data, {kSmallChunk, 1});
  for (unsigned workers : {2u, 3u, 8u})
    EXPECT_TRUE(imageOf(data, {kSmallChunk, workers}) == one) << workers;
  EXPECT_TRUE(testkit::gunzip(one) == data);
}

TEST(GzipImage, NoLargerThanGzipAtTheSameLevel) {
  // Chunks cost a little ratio; the image must still beat zlib's level 6.
  const std::string data = ownExecutable();
  // Goes in as the room available and comes back as the size used; zlibOut itself keeps its full
  // length.
  uLongf zlibSize = compressBound(data.size());
  std::string zlibOut(zlibSize, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(zlibOut.data()), &zlibSize,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 6),
            Z_OK);
  // zlib's framing takes 6 bytes and gzip's 18, so a zlib result of 1000 bytes allows an image of
  // 1012.
  EXPECT_LE(imageOf(data).size(), zlibSize + 18 - 6);  // gzip framing instead of zlib's
}

TEST(GzipStream, SinkSeesTheInputInOrderAndFailuresStopTheRun) {
  const std::string data = testkit::sampleBytes(10 * kSmallChunk + 5);
  size_t offset = 0;
  // Hands out the input from the shared offset, and reports 0 bytes once it is used up.
  auto read = [&](std::span<uint8_t> buf, size_t* got, std::string*) {
    *got = std::min(buf.size(), data.size() - offset);
    std::memcpy(buf.data(), data.data() + offset, *got);
    offset += *got;
    return true;
  };
  std::string seen, image;
  auto sink = [&](std::span<const uint8_t> chunk) { seen.append(chunk.begin(), chunk.end()); };
  auto write = [&](std::span<const uint8_t> bytes, std::string*) {
    image.append(bytes.begin(), bytes.end());
    return true;
  };
  std::string err;
  ASSERT_EQ(gzipStream(read, sink, write, {kSmallChunk, 3}, &err), GzipResult::kDone) << err;
  EXPECT_TRUE(seen == data);
  EXPECT_TRUE(testkit::gunzip(image) == data);

  // A failed read, and a failed write of the image, each end the run with
  // their own error.
  int reads = 0;
  // Fills the whole buffer each time and so never reports an end of input: the failure on the
  // fourth call is what has to stop the run.
  auto failingRead = [&](std::span<uint8_t> buf, size_t* got, std::string* e) {
    if (++reads == 4) {
      *e = "read in: Input/output error";
      return false;
    }
    std::memset(buf.data(), 'x', buf.size());
    *got = buf.size();
    return true;
  };
  EXPECT_EQ(gzipStream(failingRead, nullptr, write, {kSmallChunk, 2}, &err),
            GzipResult::kReadFailed);
  EXPECT_EQ(err, "read in: Input/output error");
  // The first run used up the input. Without the rewind there might be too little output to reach
  // the third write, the one that fails.
  offset = 0;
  int writes = 0;
  auto failingWrite = [&](std::span<const uint8_t>, std::string* e) {
    if (++writes < 3) return true;
    *e = "write out: No space left on device";
    return false;
  };
  EXPECT_EQ(gzipStream(read, nullptr, failingWrite, {kSmallChunk, 2}, &err), GzipResult::kFailed);
  EXPECT_EQ(err, "write out: No space left on device");
}

// The last eight bytes are the CRC-32 and then the length, both little-endian; the CRC-32 of no
// bytes is 0.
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

class GzipTool : public testkit::ToolTest {};

TEST_F(GzipTool, SystemGzipAcceptsTheImage) {
  if (!testkit::kPosixHost) GTEST_SKIP() << "needs the gzip program of a POSIX host";
  const std::string data = testkit::sampleBytes(1 << 20, 7);
  testkit::writeText(at("x.gz"), imageOf(data));
  const std::string cmd = "gzip -t " + at("x.gz");
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  testkit::writeText(at("x"), data);
  // A pipeline's exit status is that of its last command, so this reports whether cmp found the
  // unpacked bytes equal to the input.
  const std::string cmd3 = "gzip -dc " + at("x.gz") + " | cmp -s - " + at("x");
  EXPECT_EQ(std::system(cmd3.c_str()), 0);
}

}  // namespace
}  // namespace quorvane
