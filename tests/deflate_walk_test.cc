#include "deflate_walk.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include "helpers.h"
#include "zlib_reader.h"

namespace quorvane {
namespace {

using Bytes = std::vector<uint8_t>;

// A raw DEFLATE stream of `data` from zlib, an encoder independent of ours.
Bytes zlibDeflate(const std::string& data, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes libdeflateDeflate(const std::string& data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_deflate_compress_bound(c, data.size()));
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

std::optional<std::string> zlibInflate(const Bytes& stream) {
  return testkit::zlibInflate(stream, -15);
}

// Writes bits least significant first; Huffman codes go most significant first.
struct BitWriter {
  Bytes bytes;
  size_t bits = 0;
  void put(uint32_t value, unsigned n) {
    for (unsigned k = 0; k < n; ++k, ++bits) {
      if (bits % 8 == 0) bytes.push_back(0);
      bytes.back() |= ((value >> k) & 1) << (bits % 8);
    }
  }
  void code(uint32_t code, unsigned n) {
    for (unsigned k = n; k-- > 0;) put((code >> k) & 1, 1);
  }
  // Fixed Huffman code of a literal/length symbol.
  void fixedSymbol(unsigned s) {
    if (s < 144)
      code(0x30 + s, 8);
    else if (s < 256)
      code(0x190 + s - 144, 9);
    else if (s < 280)
      code(s - 256, 7);
    else
      code(0xC0 + s - 280, 8);
  }
};

// One final fixed-code block holding `literals`.
Bytes fixedBlock(const std::string& literals) {
  BitWriter w;
  w.put(1, 1);
  w.put(1, 2);
  for (unsigned char c : literals) w.fixedSymbol(c);
  w.fixedSymbol(256);
  return w.bytes;
}

// Makes each stream joinable, joins them, closes the result and checks it
// with zlib against the joined inputs.
void expectJoinRoundTrips(const std::vector<Bytes>& streams, const std::string& want) {
  Bytes joined;
  for (const Bytes& s : streams) {
    Bytes buf = s;
    buf.resize(s.size() + kJoinSlack);
    const size_t n = makeJoinable(buf, s.size());
    ASSERT_NE(n, 0u);
    joined.insert(joined.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
  }
  joined.insert(joined.end(), std::begin(kDeflateEndBlock), std::end(kDeflateEndBlock));
  std::optional<std::string> got = zlibInflate(joined);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == want);
}

TEST(DeflateWalk, JoinsStreamsOfEveryBlockKind) {
  const std::string text = testkit::sampleBytes(300000, 3);
  const std::string random = testkit::randomBytes(70000);
  const std::string zeros(1 << 20, '\0');
  struct Case {
    const char* name;
    Bytes a;
    std::string dataA;
    Bytes b;
    std::string dataB;
  };
  const Case cases[] = {
      {"zlib stored", zlibDeflate(text, 0, Z_DEFAULT_STRATEGY), text,
       zlibDeflate("x", 0, Z_DEFAULT_STRATEGY), "x"},
      {"zlib fixed", zlibDeflate(text, 6, Z_FIXED), text, zlibDeflate("abc", 6, Z_FIXED), "abc"},
      {"zlib dynamic", zlibDeflate(text, 9, Z_DEFAULT_STRATEGY), text,
       zlibDeflate(text, 1, Z_DEFAULT_STRATEGY), text},
      {"zlib huffman only and rle", zlibDeflate(text, 6, Z_HUFFMAN_ONLY), text,
       zlibDeflate(random, 6, Z_RLE), random},
      {"zlib empty", zlibDeflate("", 6, Z_DEFAULT_STRATEGY), "",
       zlibDeflate("", 0, Z_DEFAULT_STRATEGY), ""},
      {"libdeflate levels", libdeflateDeflate(text, 6), text, libdeflateDeflate(text, 12), text},
      {"libdeflate incompressible", libdeflateDeflate(random, 6), random, libdeflateDeflate("", 6),
       ""},
      {"libdeflate zeros", libdeflateDeflate(zeros, 6), zeros, libdeflateDeflate("z", 6), "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(isCompleteDeflateStream(c.a));
    EXPECT_TRUE(isCompleteDeflateStream(c.b));
    expectJoinRoundTrips({c.a, c.b, c.a}, c.dataA + c.dataB + c.dataA);
  }
}

TEST(DeflateWalk, PadsToAByteBoundaryAsNeeded) {
  // A stored block ends on a byte boundary: nothing is added. Fixed blocks
  // ending at bit 2 or 3 of a byte take a four-byte stored block; those ending
  // at bit 6 or 7 need one more byte for its header.
  struct Case {
    const char* name;
    Bytes stream;
    size_t added;
    std::string want;
  };
  const Case cases[] = {
      {"stored, aligned", {0x01, 0x01, 0x00, 0xFE, 0xFF, 'a'}, 0, "a"},
      {"fixed, 18 bits", fixedBlock("a"), 4, "a"},
      {"fixed, 28 bits", fixedBlock("\xc8\xc8"), 4, "\xc8\xc8"},
      {"fixed, 46 bits", fixedBlock("\xc8\xc8\xc8\xc8"), 5, "\xc8\xc8\xc8\xc8"},
      {"fixed, 55 bits", fixedBlock("\xc8\xc8\xc8\xc8\xc8"), 5, "\xc8\xc8\xc8\xc8\xc8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf = c.stream;
    buf.resize(c.stream.size() + kJoinSlack, 0xAA);
    EXPECT_EQ(makeJoinable(buf, c.stream.size()), c.stream.size() + c.added);
    expectJoinRoundTrips({c.stream, c.stream}, c.want + c.want);
  }
}

TEST(DeflateWalk, RefusesMalformedStreams) {
  BitWriter farBack;  // a match before any byte was produced
  farBack.put(1, 1);
  farBack.put(1, 2);
  farBack.fixedSymbol(257);
  farBack.code(0, 5);
  farBack.fixedSymbol(256);
  BitWriter noEnd;  // a dynamic block whose code has no end-of-block symbol
  noEnd.put(1, 1);
  noEnd.put(2, 2);
  noEnd.put(0, 5);   // 257 literal/length codes
  noEnd.put(0, 5);   // 1 distance code
  noEnd.put(14, 4);  // 18 code length codes: up to the one for 1
  for (int i = 0; i < 17; ++i) noEnd.put(i == 1 || i == 17 ? 1 : 0, 3);  // 18 and 1: length 1
  Bytes valid = libdeflateDeflate(testkit::sampleBytes(5000), 6);
  Bytes trailing = valid;
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes stream;
  };
  const Case cases[] = {
      {"empty", {}},
      {"reserved block type", {0x07}},
      {"stored length and complement disagree", {0x01, 0x01, 0x00, 0x00, 0x00, 'a'}},
      {"stored block past the end", {0x01, 0x05, 0x00, 0xFA, 0xFF, 'a'}},
      {"distance before the start", farBack.bytes},
      {"no end-of-block code", noEnd.bytes},
      {"bytes after the final block", trailing},
      {"no final block", {0x00, 0x01, 0x00, 0xFE, 0xFF, 'a'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(isCompleteDeflateStream(c.stream));
    Bytes buf = c.stream;
    buf.resize(c.stream.size() + kJoinSlack);
    EXPECT_EQ(makeJoinable(buf, c.stream.size()), 0u);
  }
}

TEST(DeflateWalk, RefusesEveryTruncation) {
  const Bytes stream = libdeflateDeflate(testkit::sampleBytes(20000, 9), 6);
  ASSERT_TRUE(isCompleteDeflateStream(stream));
  for (size_t n = 0; n < stream.size(); ++n)
    EXPECT_FALSE(isCompleteDeflateStream({stream.data(), n})) << "first " << n << " bytes";
}

TEST(DeflateWalk, AgreesWithZlibOnCorruptedStreams) {
  // Flip each bit of a small stream in turn: whatever zlib takes as exactly
  // one stream, the walker must take too, and it must never read out of bounds.
  const Bytes stream = zlibDeflate(testkit::sampleBytes(600, 5), 9, Z_DEFAULT_STRATEGY);
  for (size_t bit = 0; bit < stream.size() * 8; ++bit) {
    Bytes bad = stream;
    bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    const bool walked = isCompleteDeflateStream(bad);
    if (zlibInflate(bad).has_value()) {
      EXPECT_TRUE(walked) << "bit " << bit;
    }
  }
}

}  // namespace
}  // namespace quorvane
