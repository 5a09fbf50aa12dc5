// The bzip2 decoder: the content libbz2 compressed, read back the same;
// hand-made blocks that break each rule refused before they are used; and
// every damaged stream either refused or, where it still decodes, read as
// libbz2 reads it.
#include "bzip2_decoder.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helpers.h"

namespace quorvane {
namespace {

std::vector<uint8_t> compressed(const std::string& content, int level) {
  std::vector<char> out(content.size() + content.size() / 50 + 1024);
  unsigned size = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(content.data()),
                                     static_cast<unsigned>(content.size()), level, 0, 0),
            BZ_OK);
  return {out.begin(), out.begin() + size};
}

struct Decoded {
  Bzip2Result result;
  std::string content;
  size_t largestPiece = 0;
};

Decoded decode(std::span<const uint8_t> stream, uint64_t maxBytes = UINT64_MAX) {
  Decoded d;
  d.result = decodeBzip2(stream, maxBytes, [&](Bzip2Piece piece) {
    d.content.append(reinterpret_cast<const char*>(piece.bytes.get()), piece.size);
    d.largestPiece = std::max(d.largestPiece, piece.size);
  });
  return d;
}

// libbz2's reading of `stream`, or nothing where it refuses it.
std::optional<std::string> libbz2Reads(std::span<const uint8_t> stream, size_t most) {
  std::string out(most, '\0');
  unsigned made = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffDecompress(out.data(), &made,
                                 const_cast<char*>(reinterpret_cast<const char*>(stream.data())),
                                 static_cast<unsigned>(stream.size()), 0, 0) != BZ_OK)
    return std::nullopt;
  out.resize(made);
  return out;
}

std::string runs(const std::vector<std::pair<char, size_t>>& parts) {
  std::string s;
  for (const auto& [c, n] : parts) s.append(n, c);
  return s;
}

TEST(Bzip2Decoder, ReadsWhatLibbz2WroteAtEveryBlockSize) {
  // Patch-like content: mostly zeros, with changed bytes between.
  std::string patchLike(3'000'000, '\0');
  for (size_t i = 0; i < patchLike.size(); i += 997) patchLike[i] = static_cast<char>(i * 7);
  // A block whose content repeats itself whole is read round its cycle.
  std::string repeated;
  const std::string unit = testkit::randomBytes(1000, 8);
  while (repeated.size() < 600'000) repeated += unit;
  std::string alternating;
  for (int i = 0; i < 300'000; ++i) alternating += "ab"[i % 2];
  std::string allValues;
  for (int i = 0; i < 256; ++i) allValues += static_cast<char>(i);
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"nothing", ""},
      {"one byte", "x"},
      {"every byte value once", allValues},
      // Runs of four are coded with a zero count; 259 equal bytes fill one
      // count, and one more starts a run of its own.
      {"runs about the count's bounds",
       runs({{'a', 3}, {'b', 4}, {'c', 5}, {'d', 259}, {'e', 260}, {'f', 600}, {'a', 1}})},
      {"one byte repeated across blocks", std::string(5'000'000, 'z')},
      {"random across blocks", testkit::randomBytes(1'500'000, 5)},
      {"two bytes in turn", alternating},
      {"a random thousand bytes repeated", repeated},
      {"patch-like", patchLike},
  };
  for (const auto& c : cases) {
    for (int level : {1, 9}) {
      SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
      const Decoded d = decode(compressed(c.content, level));
      ASSERT_EQ(d.result, Bzip2Result::kOk);
      EXPECT_TRUE(d.content == c.content);
      EXPECT_LE(d.largestPiece, kBzip2PieceSize);
    }
  }
}

// Buffers handed back for the next pieces are filled again: pieces of a
// long content, each given back once read, take no more than two buffers,
// and the content is whole.
TEST(Bzip2Decoder, PiecesAreMadeInTheBuffersGivenBack) {
  std::string content = testkit::randomBytes(700'000, 11) + std::string(3'000'000, 'q');
  content += testkit::randomBytes(400'000, 12);
  std::string got;
  std::vector<std::unique_ptr<uint8_t[]>> back;
  std::set<const uint8_t*> buffers;
  const Bzip2Result result = decodeBzip2(
      compressed(content, 9), UINT64_MAX,
      [&](Bzip2Piece piece) {
        got.append(reinterpret_cast<const char*>(piece.bytes.get()), piece.size);
        buffers.insert(piece.bytes.get());
        back.push_back(std::move(piece.bytes));
      },
      [&] {
        std::unique_ptr<uint8_t[]> spare;
        if (!back.empty()) {
          spare = std::move(back.back());
          back.pop_back();
        }
        return spare;
      });
  ASSERT_EQ(result, Bzip2Result::kOk);
  EXPECT_TRUE(got == content);
  EXPECT_GT(content.size(), 4 * kBzip2PieceSize);
  EXPECT_LE(buffers.size(), 2u);
}

TEST(Bzip2Decoder, ContentPastTheLimitIsNotHanded) {
  const std::string content = testkit::randomBytes(3'000'000, 9);
  const std::vector<uint8_t> stream = compressed(content, 9);
  EXPECT_EQ(decode(stream, content.size()).result, Bzip2Result::kOk);
  const Decoded d = decode(stream, content.size() - 1);
  EXPECT_EQ(d.result, Bzip2Result::kTooLong);
  EXPECT_LT(d.content.size(), content.size());
}

// Bits written first bit most significant, as a stream holds them.
struct Bits {
  std::vector<uint8_t> bytes;
  unsigned used = 8;
  void put(uint64_t value, unsigned count) {
    while (count-- > 0) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      bytes.back() |= static_cast<uint8_t>((value >> count & 1) << (7 - used++));
    }
  }
};

uint32_t crcOf(const std::string& s) {
  uint32_t crc = 0xffffffff;
  for (unsigned char c : s) {
    crc ^= uint32_t{c} << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000) != 0 ? crc << 1 ^ 0x04c11db7 : crc << 1;
  }
  return ~crc;
}

// A stream of level 1 (blocks of at most 100,000 symbols) with one block
// that uses the byte 'a' alone: three symbols, RUNA (0), RUNB (1) and the
// end of the block (2), coded by every table with the lengths `lengths`.
// Each field can be set wrong.
struct HandBlock {
  bool randomised = false;
  uint32_t origin = 0;
  bool noByteInUse = false;
  unsigned groups = 2;
  std::vector<unsigned> selectors = {0};  // unary places
  std::vector<int> lengths = {1, 2, 2};   // RUNA 0, RUNB 10, end 11
  std::vector<unsigned> symbols = {0, 2};
  std::string content = "a";  // what the checksums cover
  uint32_t streamCrcChange = 0;

  std::vector<uint8_t> stream() const {
    Bits b;
    for (char c : std::string("BZh1")) b.put(static_cast<uint8_t>(c), 8);
    b.put(0x314159265359, 48);
    const uint32_t crc = crcOf(content);
    b.put(crc, 32);
    b.put(randomised, 1);
    b.put(origin, 24);
    b.put(noByteInUse ? 0 : 0x0200, 16);  // the range 0x60-0x6f
    if (!noByteInUse) b.put(0x4000, 16);  // 'a' = 0x61
    b.put(groups, 3);
    b.put(selectors.size(), 15);
    for (unsigned s : selectors) b.put(((uint64_t{1} << s) - 1) << 1, s + 1);
    for (unsigned g = 0; g < groups; ++g) {
      int len = lengths[0];
      b.put(static_cast<uint64_t>(len), 5);
      for (int target : lengths) {
        for (; len < target; ++len) b.put(0b10, 2);
        for (; len > target; --len) b.put(0b11, 2);
        b.put(0, 1);
      }
    }
    // The codes of lengths {1, 2, 2}, as the tables give them.
    static const std::pair<uint64_t, unsigned> codes[] = {{0b0, 1}, {0b10, 2}, {0b11, 2}};
    for (unsigned s : symbols) b.put(codes[s].first, codes[s].second);
    b.put(0x177245385090, 48);
    b.put(crc ^ streamCrcChange, 32);
    return b.bytes;
  }
};

TEST(Bzip2Decoder, HandMadeBlocksBreakingARuleAreRefused) {
  ASSERT_EQ(decode(HandBlock{}.stream()).content, "a");  // the block as made is sound
  // RUNB then RUNA: 2 + 2 = four of 'a'.
  HandBlock four;
  four.symbols = {1, 0, 2};
  four.content = "aaaa";
  ASSERT_EQ(decode(four.stream()).content, "aaaa");
  ASSERT_EQ(decode(four.stream()).result, Bzip2Result::kOk);

  const struct {
    const char* name;
    void (*change)(HandBlock&);
  } cases[] = {
      {"randomised", [](HandBlock& h) { h.randomised = true; }},
      {"the original's row past the block", [](HandBlock& h) { h.origin = 1; }},
      {"no byte in use", [](HandBlock& h) { h.noByteInUse = true; }},
      {"one table", [](HandBlock& h) { h.groups = 1; }},
      {"seven tables", [](HandBlock& h) { h.groups = 7; }},
      {"no selector", [](HandBlock& h) { h.selectors = {}; }},
      {"a selector past the tables", [](HandBlock& h) { h.selectors = {2}; }},
      {"a code length of 21",
       [](HandBlock& h) {
         h.lengths = {1, 2, 21};
       }},
      {"a code length of 0",
       [](HandBlock& h) {
         h.lengths = {1, 2, 0};
       }},
      {"codes that overlap",
       [](HandBlock& h) {
         h.lengths = {1, 1, 2};
       }},
      {"codes that leave a gap",
       [](HandBlock& h) {
         h.lengths = {2, 2, 2};
       }},
      // 17 RUNBs: 2 * (2^17 - 1) bytes, past a level-1 block's 100,000.
      {"a run past the block's size",
       [](HandBlock& h) {
         h.symbols.assign(17, 1);
         h.symbols.push_back(2);
       }},
      {"a run of 21 symbols",
       [](HandBlock& h) {
         h.symbols.assign(21, 0);
         h.symbols.push_back(2);
       }},
      {"a block checksum that does not match", [](HandBlock& h) { h.content[0] = 'b'; }},
      {"a stream checksum that does not match", [](HandBlock& h) { h.streamCrcChange = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandBlock h;
    c.change(h);
    const Decoded d = decode(h.stream());
    EXPECT_EQ(d.result, Bzip2Result::kCorrupt);
  }
}

TEST(Bzip2Decoder, DamagedStreamsAreRefusedOrReadAsLibbz2ReadsThem) {
  // A small block, so that every cut and every bit can be tried: a flip
  // lands in the header, a table, the symbols, a checksum or the end.
  std::string content = runs({{'q', 40}, {'r', 3}, {'s', 300}}) + testkit::randomBytes(1500, 3);
  for (int i = 0; i < 1000; ++i) content += "abcd"[i * i % 7 % 4];
  const std::vector<uint8_t> stream = compressed(content, 1);
  for (size_t cut = 0; cut < stream.size(); ++cut)
    ASSERT_EQ(decode({stream.data(), cut}).result, Bzip2Result::kCorrupt) << "cut to " << cut;
  size_t refused = 0;
  for (size_t bit = 0; bit < stream.size() * 8; ++bit) {
    std::vector<uint8_t> damaged = stream;
    damaged[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    const Decoded d = decode(damaged);
    if (d.result != Bzip2Result::kOk) {
      ++refused;
      continue;
    }
    // Where it still decodes (a flip in the padding after the end, say),
    // libbz2 must read the same.
    const std::optional<std::string> theirs = libbz2Reads(damaged, content.size() * 2);
    ASSERT_TRUE(theirs.has_value()) << "bit " << bit << " read here, refused by libbz2";
    ASSERT_TRUE(d.content == *theirs) << "bit " << bit << " read otherwise than libbz2 reads it";
  }
  EXPECT_GT(refused, stream.size() * 8 - 8);  // all but the padding's bits
}

}  // namespace
}  // namespace quorvane
