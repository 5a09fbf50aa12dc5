// bzip2 streams made block by block on several threads: the same bytes as
// one compressor fed the whole input, which bunzip2 reads back; and read
// back block by block on several threads, the same content as bunzip2's.
#include "bzip2_stream.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <array>

#include "helpers.h"

namespace quorvane {
namespace {

// One compressor fed the input in pieces, then told to finish: how the
// bzip2 tool makes a stream.
std::vector<uint8_t> oneCompressor(const std::string& input) {
  bz_stream z{};
  EXPECT_EQ(BZ2_bzCompressInit(&z, 9, 0, 0), BZ_OK);
  std::vector<uint8_t> out;
  std::array<char, 1 << 16> buf;
  auto run = [&](int action) {
    int rc;
    do {
      z.next_out = buf.data();
      z.avail_out = buf.size();
      rc = BZ2_bzCompress(&z, action);
      out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    } while (action == BZ_RUN ? z.avail_in > 0 : rc != BZ_STREAM_END);
  };
  for (size_t at = 0; at < input.size(); at += 100000) {
    z.next_in = const_cast<char*>(input.data() + at);
    z.avail_in = static_cast<unsigned>(std::min<size_t>(input.size() - at, 100000));
    run(BZ_RUN);
  }
  run(BZ_FINISH);
  BZ2_bzCompressEnd(&z);
  return out;
}

std::string decompressed(const std::vector<uint8_t>& stream, size_t size) {
  std::string out(size + 1, '\0');
  unsigned made = static_cast<unsigned>(out.size());
  const int rc = BZ2_bzBuffToBuffDecompress(
      out.data(), &made, const_cast<char*>(reinterpret_cast<const char*>(stream.data())),
      static_cast<unsigned>(stream.size()), 0, 0);
  if (rc != BZ_OK) return "bunzip2 failed: " + std::to_string(rc);
  out.resize(made);
  return out;
}

// No two neighbours equal: every byte takes a place in the block.
std::string noRuns(size_t size) {
  std::string s = testkit::randomBytes(size, 11);
  for (size_t i = 1; i < size; ++i)
    if (s[i] == s[i - 1]) s[i] = static_cast<char>(s[i] ^ 1);
  return s;
}

// Runs of `length` equal bytes, one after another.
std::string runsOf(size_t length, size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i / length % 200);
  return s;
}

TEST(Bzip2Stream, SameBytesAsOneCompressor) {
  // A block holds 899,981 bytes after run-length coding: the inputs below
  // end just before, at and just after a block's end, code runs of four
  // bytes as five (a block covers fewer input bytes) and long runs as five
  // bytes for 255 (a block covers many).
  const std::vector<std::pair<std::string, std::string>> inputs{
      {"empty", ""},
      {"one byte", "x"},
      {"one block", testkit::sampleBytes(500000, 3)},
      {"a block less one", noRuns(899981)},
      {"a block and its closing byte", noRuns(899982)},
      {"a block and two", noRuns(899983)},
      {"random", testkit::randomBytes(1200000, 5)},
      {"mixed", testkit::sampleBytes(2000000, 9)},
      {"runs of four", runsOf(4, 1200000)},
      {"runs of 255 and 256", runsOf(255, 1000000) + runsOf(256, 1000000)},
      {"zeros", std::string(50000000, 0) + "end"},
  };
  std::vector<ByteSource> sources;
  for (const auto& input : inputs)
    sources.push_back(
        bytesSource({reinterpret_cast<const uint8_t*>(input.second.data()), input.second.size()}));
  std::vector<std::vector<uint8_t>> streams;
  std::string err;
  ASSERT_TRUE(compressBzip2(sources, 2, &streams, &err)) << err;
  ASSERT_EQ(streams.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i].first);
    EXPECT_TRUE(streams[i] == oneCompressor(inputs[i].second));
    EXPECT_TRUE(decompressed(streams[i], inputs[i].second.size()) == inputs[i].second);
  }
}

// All a reader gives, read in pieces of `piece` bytes; the problem instead
// when it fails.
std::string readAll(Bzip2Reader& reader, size_t piece) {
  std::string all;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    size_t got = 0;
    std::string err;
    if (!reader.read(buf, &got, &err)) return "failed: " + err;
    all.append(reinterpret_cast<const char*>(buf.data()), got);
    if (got < piece) return all;
  }
}

TEST(Bzip2Stream, BlocksReadBackOnSeveralThreadsInOrder) {
  // Several blocks, of very different lengths once decoded.
  const std::string input = testkit::sampleBytes(1500000, 4) + std::string(30000000, 0) +
                            testkit::randomBytes(2000000, 6) + "end";
  const std::vector<uint8_t> stream = oneCompressor(input);
  std::vector<std::vector<uint8_t>> parts;
  ASSERT_TRUE(splitBzip2(stream, &parts));
  EXPECT_GE(parts.size(), 5u);
  for (const unsigned threads : {1u, 2u, 4u}) {
    // Pieces that end inside the reader's own, and pieces of several.
    for (const size_t piece : {size_t{4093}, size_t{3} << 20}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, pieces of " + std::to_string(piece));
      Bzip2Reader reader(parts, threads, input.size());
      const std::string got = readAll(reader, piece);
      EXPECT_EQ(got.size(), input.size());
      EXPECT_TRUE(got == input);
    }
  }
  // Dropped half-way, with blocks still being decoded: it stops cleanly.
  {
    Bzip2Reader reader(parts, 2, input.size());
    std::vector<uint8_t> some(1000);
    size_t got = 0;
    std::string err;
    EXPECT_TRUE(reader.read(some, &got, &err));
  }
}

TEST(Bzip2Stream, StreamsThatCantBeSplitOrReadAreToldApart) {
  const std::string input = testkit::sampleBytes(2500000, 8);
  const std::vector<uint8_t> stream = oneCompressor(input);
  std::vector<std::vector<uint8_t>> parts;
  ASSERT_TRUE(splitBzip2(stream, &parts));
  auto changed = [&](size_t at, uint8_t bits) {
    std::vector<uint8_t> s = stream;
    s[at] ^= bits;
    return s;
  };
  std::vector<uint8_t> trailing = stream;
  trailing.push_back(0);
  const struct {
    const char* name;
    std::vector<uint8_t> stream;
  } unsplittable[] = {
      {"another header", changed(0, 1)},
      {"the stream's checksum changed", changed(stream.size() - 2, 0x10)},
      {"a byte after the stream", trailing},
      {"cut short", std::vector<uint8_t>(stream.begin(), stream.end() - 8)},
  };
  for (const auto& c : unsplittable) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(splitBzip2(c.stream, &parts));
  }
  // A stream of one block is its own one part.
  const std::vector<uint8_t> single = oneCompressor("one block only");
  ASSERT_TRUE(splitBzip2(single, &parts));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(parts[0] == single);

  // Split, but a block's content is not what its checksum says, or too long.
  ASSERT_TRUE(splitBzip2(changed(stream.size() / 2, 0x04), &parts));
  {
    Bzip2Reader reader(parts, 2, input.size());
    EXPECT_EQ(readAll(reader, 1 << 20), "failed: is no bzip2 stream");
  }
  ASSERT_TRUE(splitBzip2(stream, &parts));
  Bzip2Reader reader(parts, 2, 100000);
  EXPECT_EQ(readAll(reader, 1 << 20), "failed: holds more than its entries use");
}

}  // namespace
}  // namespace quorvane
