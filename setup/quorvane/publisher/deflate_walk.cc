#include "deflate_walk.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "byte_order.h"

namespace quorvane {

namespace {

// Huffman decoding by table lookup: the next `Bits` bits of the stream index
// a table's primary part; a code longer than that leads from its primary
// entry to a subtable indexed by the bits that follow.
//
// An entry describes what its code means, so that the walk can skip a
// literal or a match with the same steps and without branching on which it
// is: the code's length and its extra bits together in the low five bits
// (what skipping the symbol consumes, the first thing the next lookup waits
// for), flags, the number of extra bits that follow the code in bits 8-11,
// the code's length alone in bits 12-16, and a base value from bit 17 up.
// For a literal the base is 1 (one byte produced) with no extra bits; for a
// length code it is the match length's base; for a distance code the
// distance's base; in the code-length code it is the symbol.
constexpr unsigned kMaxCodeLength = 15;
constexpr uint32_t kTotalMask = 0x1F;
constexpr uint32_t kLink = 1u << 5;   // a subtable: offset in the base, index width in bits 8-11
constexpr uint32_t kMatch = 1u << 6;  // a length code, so a distance code follows
constexpr uint32_t kStop = 1u << 7;   // end of block, or a code that must not occur
constexpr unsigned kBaseShift = 17;

// A match reaches back at most this far: once a stream has produced as many
// bytes, no distance can reach before its start.
constexpr uint64_t kWindowSize = 32768;

inline uint32_t extraBits(uint32_t e) {
  return (e >> 8) & 0xF;
}
inline uint32_t totalBits(uint32_t e) {
  return e & kTotalMask;
}
inline uint32_t codeLength(uint32_t e) {
  return (e >> 12) & 0x1F;
}
inline uint32_t baseOf(uint32_t e) {
  return e >> kBaseShift;
}

// `Bits` primary index bits; room for the subtables of `Symbols` symbols.
template <unsigned Bits, unsigned Symbols>
struct HuffmanTable {
  static constexpr unsigned kBits = Bits;
  static constexpr unsigned kSymbols = Symbols;
  std::array<uint32_t, (size_t{1} << Bits) + Symbols*(1u << (kMaxCodeLength - Bits))> entries;
};
using LiteralTable = HuffmanTable<10, 288>;
using DistanceTable = HuffmanTable<8, 32>;
using CodeLengthTable = HuffmanTable<7, 19>;  // codes of at most 7 bits: no subtables

// The bits of each byte in reverse order.
constexpr std::array<uint8_t, 256> kReversedBytes = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned k = 0; k < 8; ++k) table[b] |= static_cast<uint8_t>(((b >> k) & 1) << (7 - k));
  return table;
}();

inline uint32_t reverseBits(uint32_t code, unsigned length) {
  const uint32_t reversed16 =
      uint32_t{kReversedBytes[code & 0xFF]} << 8 | kReversedBytes[code >> 8];
  return reversed16 >> (16 - length);
}

// Builds the canonical Huffman code of RFC 1951, 3.2.2, from the code lengths
// of `count` symbols; `meaning(s)` gives the entry of symbol s less its code
// length. Refuses an over-subscribed code; the unused patterns of an
// incomplete code read as kStop and are refused when they turn up.
template <typename Table, typename Meaning>
bool buildTable(const uint8_t* lengths, unsigned count, Meaning meaning, Table* table) {
  constexpr unsigned kBits = Table::kBits;
  constexpr uint32_t kPrimaryMask = (1u << kBits) - 1;
  unsigned perLength[kMaxCodeLength + 1] = {};
  for (unsigned s = 0; s < count; ++s) ++perLength[lengths[s]];
  perLength[0] = 0;
  int left = 1;
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    left = (left << 1) - static_cast<int>(perLength[len]);
    if (left < 0) return false;
  }
  uint32_t nextCode[kMaxCodeLength + 1] = {};
  for (unsigned len = 1, code = 0; len <= kMaxCodeLength; ++len) {
    code = (code + perLength[len - 1]) << 1;
    nextCode[len] = code;
  }
  uint32_t reversed[Table::kSymbols];
  uint8_t subWidth[kPrimaryMask + 1] = {};
  bool longCodes = false;
  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    reversed[s] = reverseBits(nextCode[len]++, len);
    if (len > kBits) {
      longCodes = true;
      uint8_t& width = subWidth[reversed[s] & kPrimaryMask];
      if (len - kBits > width) width = static_cast<uint8_t>(len - kBits);
    }
  }
  uint32_t* entries = table->entries.data();
  std::fill(entries, entries + kPrimaryMask + 1, kStop);
  if (longCodes) {
    uint32_t offset = kPrimaryMask + 1;
    for (uint32_t prefix = 0; prefix <= kPrimaryMask; ++prefix) {
      if (subWidth[prefix] == 0) continue;
      entries[prefix] = offset << kBaseShift | uint32_t{subWidth[prefix]} << 8 | kLink;
      std::fill(entries + offset, entries + offset + (1u << subWidth[prefix]), kStop);
      offset += 1u << subWidth[prefix];
    }
  }
  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    uint32_t entry = meaning(s) | len << 12;
    entry |= len + extraBits(entry);
    if (len <= kBits) {
      for (uint32_t k = reversed[s]; k <= kPrimaryMask; k += 1u << len) entries[k] = entry;
    } else {
      const uint32_t link = entries[reversed[s] & kPrimaryMask];
      const uint32_t base = baseOf(link);
      const uint32_t width = extraBits(link);
      for (uint32_t k = reversed[s] >> kBits; k < (1u << width); k += 1u << (len - kBits))
        entries[base + k] = entry;
    }
  }
  return true;
}

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

uint32_t literalMeaning(unsigned s) {
  if (s < 256) return 1u << kBaseShift;
  if (s == 256 || s >= 286) return kStop | s << kBaseShift;
  return uint32_t{kLengthBase[s - 257]} << kBaseShift | uint32_t{kLengthExtra[s - 257]} << 8 |
         kMatch;
}

uint32_t distanceMeaning(unsigned s) {
  if (s >= 30) return kStop;
  return uint32_t{kDistBase[s]} << kBaseShift | uint32_t{kDistExtra[s]} << 8;
}

uint32_t symbolMeaning(unsigned s) {
  return s << kBaseShift;
}

// Reads the stream bit by bit, least significant bit of each byte first. Bits
// past the end read as zero; the walker checks the position against the end.
struct BitReader {
  const uint8_t* data;
  size_t size;
  uint64_t pos = 0;  // in bits

  // At least 57 bits starting at pos, in the low bits.
  uint64_t peek() const {
    const size_t byte = pos >> 3;
    uint64_t v = 0;
    if (byte + 8 <= size) {
      v = loadLe64(data + byte);
    } else {
      for (size_t i = 0; byte + i < size; ++i) v |= uint64_t{data[byte + i]} << (8 * i);
    }
    return v >> (pos & 7);
  }
  uint32_t take(unsigned n) {
    const uint32_t v = static_cast<uint32_t>(peek() & ((uint64_t{1} << n) - 1));
    pos += n;
    return v;
  }
  bool pastEnd() const { return pos > uint64_t{size} * 8; }
};

// Looks up the code at the low bits of `bits`.
template <typename Table>
inline uint32_t decode(const Table& t, uint64_t bits) {
  uint32_t e = t.entries[bits & ((1u << Table::kBits) - 1)];
  if (e & kLink) [[unlikely]]
    e = t.entries[baseOf(e) + ((bits >> Table::kBits) & ((1u << extraBits(e)) - 1))];
  return e;
}

struct FixedTables {
  LiteralTable literals;
  DistanceTable distances;
  FixedTables() {
    uint8_t lengths[288];
    for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    buildTable(lengths, 288, literalMeaning, &literals);
    std::memset(lengths, 5, 32);
    buildTable(lengths, 32, distanceMeaning, &distances);
  }
};

const FixedTables& fixedTables() {
  static const FixedTables tables;
  return tables;
}

// The bits of a stream in a 64-bit register, refilled eight bytes at a time,
// for the symbol loop, where every cycle counts: a decoded code's length is
// all the next lookup waits for.
class BitBuffer {
 public:
  explicit BitBuffer(const BitReader& in)
      : start_(in.data), next_(in.data), end_(in.data + in.size) {
    next_ += in.pos >> 3;
    refill();
    consume(in.pos & 7);
  }
  // Ensures at least 56 bits. Past the end, zero bytes are fed in; overrun()
  // tells when that went too far, and the caller checks bitPosition().
  void refill() {
    if (end_ - next_ >= 8) [[likely]] {
      refillFast();
      return;
    }
    while (avail_ <= 56) {
      if (next_ < end_)
        bits_ |= uint64_t{*next_++} << avail_;
      else
        ++pastEnd_;
      avail_ += 8;
    }
  }
  // refill() where eight bytes are known to be left: two of these fit
  // whenever farFromEnd().
  void refillFast() {
    bits_ |= loadLe64(next_) << avail_;
    next_ += (63 - avail_) >> 3;
    avail_ |= 56;
  }
  bool farFromEnd() const { return end_ - next_ >= 16; }
  uint64_t bits() const { return bits_; }
  void consume(unsigned n) {
    bits_ >>= n;
    avail_ -= n;
  }
  // consume() of an entry's total bits: the shift takes the entry as it is,
  // since a shift by a register uses only its low six bits.
  void consumeEntry(uint32_t e) {
    bits_ >>= (e & 63);
    avail_ -= totalBits(e);
  }
  // Zero bytes fed in past the end: enough of them means the stream is truncated.
  bool overrun() const { return pastEnd_ > 8; }
  uint64_t bitPosition() const { return (uint64_t(next_ - start_) + pastEnd_) * 8 - avail_; }

 private:
  const uint8_t* start_;
  const uint8_t* next_;
  const uint8_t* end_;
  uint64_t bits_ = 0;
  unsigned avail_ = 0;
  unsigned pastEnd_ = 0;
};

enum class Step { kMore, kEnd, kBad };

inline Step endOfBlock(uint32_t e) {
  // The end-of-block code, or a code that must not occur.
  return codeLength(e) != 0 && baseOf(e) == 256 ? Step::kEnd : Step::kBad;
}

// One literal, match or end of block, with every check: the stream's end,
// and that a match reaches no further back than the `made` bytes so far.
template <typename Literals, typename Distances>
inline Step checkedStep(BitBuffer& b, const Literals& literals, const Distances& distances,
                        uint64_t& made) {
  // 56 bits serve the whole symbol: 15 bits of literal/length code, 5
  // extra, 15 of distance code and 13 extra make 48.
  b.refill();
  if (b.overrun()) [[unlikely]]
    return Step::kBad;
  const uint64_t bits = b.bits();
  const uint32_t e = decode(literals, bits);
  b.consume(totalBits(e));
  if (!(e & (kMatch | kStop))) {
    ++made;
    return Step::kMore;
  }
  if (e & kStop) return endOfBlock(e);
  const uint32_t length =
      baseOf(e) + static_cast<uint32_t>((bits >> codeLength(e)) & ((1u << extraBits(e)) - 1));
  const uint64_t distanceBits = b.bits();
  const uint32_t d = decode(distances, distanceBits);
  b.consume(totalBits(d));
  const uint32_t distance = baseOf(d) + static_cast<uint32_t>((distanceBits >> codeLength(d)) &
                                                              ((1u << extraBits(d)) - 1));
  if ((d & kStop) || distance > made) return Step::kBad;
  made += length;
  return Step::kMore;
}

// Skips the symbols of one Huffman-coded block up to its end-of-block code.
// `produced` counts the bytes the stream has decoded to, so a distance that
// reaches back before the stream's start is refused.
//
// Once a window's worth of bytes is produced and while the stream's end is
// far, no match can reach too far back and every refill reads real bytes:
// the walk then only skips codes, up to three literals per refill, each code
// and its extra bits in one shift.
template <typename Literals, typename Distances>
bool walkSymbols(BitReader& in, const Literals& literals, const Distances& distances,
                 uint64_t& produced) {
  if (in.pastEnd()) return false;  // the block's header ran past the end
  BitBuffer b(in);
  uint64_t made = produced;
  Step step = Step::kMore;
  while (step == Step::kMore && made < kWindowSize)
    step = checkedStep(b, literals, distances, made);
  while (step == Step::kMore && b.farFromEnd()) {
    b.refillFast();
    uint32_t e = decode(literals, b.bits());
    if (!(e & (kMatch | kStop))) {
      b.consumeEntry(e);
      e = decode(literals, b.bits());
      if (!(e & (kMatch | kStop))) {
        b.consumeEntry(e);
        e = decode(literals, b.bits());
        if (!(e & (kMatch | kStop))) {
          b.consumeEntry(e);
          continue;
        }
      }
      b.refillFast();  // a match takes up to 48 bits
    }
    b.consumeEntry(e);
    if (e & kStop) {
      step = endOfBlock(e);
      break;
    }
    const uint32_t d = decode(distances, b.bits());
    b.consumeEntry(d);
    if (d & kStop) step = Step::kBad;
  }
  while (step == Step::kMore) step = checkedStep(b, literals, distances, made);
  in.pos = b.bitPosition();
  produced = made;
  return step == Step::kEnd && !in.pastEnd();
}

bool walkDynamicBlock(BitReader& in, uint64_t& produced) {
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
  const unsigned literalCount = in.take(5) + 257;
  const unsigned distanceCount = in.take(5) + 1;
  const unsigned lengthCodeCount = in.take(4) + 4;
  if (literalCount > 286 || distanceCount > 30) return false;
  uint8_t codeLengthLengths[19] = {};
  for (unsigned i = 0; i < lengthCodeCount; ++i)
    codeLengthLengths[kOrder[i]] = static_cast<uint8_t>(in.take(3));
  CodeLengthTable table;
  if (!buildTable(codeLengthLengths, 19, symbolMeaning, &table)) return false;

  uint8_t lengths[286 + 30];
  const unsigned total = literalCount + distanceCount;
  unsigned i = 0;
  while (i < total) {
    if (in.pastEnd()) return false;
    const uint32_t e = decode(table, in.peek());
    if (e & kStop) return false;
    in.pos += totalBits(e);
    const uint32_t symbol = baseOf(e);
    if (symbol < 16) {
      lengths[i++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t value = 0;
    unsigned repeat;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + in.take(2);
    } else if (symbol == 17) {
      repeat = 3 + in.take(3);
    } else {
      repeat = 11 + in.take(7);
    }
    if (i + repeat > total) return false;
    std::memset(lengths + i, value, repeat);
    i += repeat;
  }
  if (lengths[256] == 0) return false;  // a block needs its end-of-block code

  LiteralTable literals;
  DistanceTable distances;
  if (!buildTable(lengths, literalCount, literalMeaning, &literals)) return false;
  if (!buildTable(lengths + literalCount, distanceCount, distanceMeaning, &distances)) return false;
  return walkSymbols(in, literals, distances, produced);
}

bool walkStoredBlock(BitReader& in, uint64_t& produced) {
  in.pos = (in.pos + 7) & ~uint64_t{7};
  const size_t byte = in.pos >> 3;
  if (byte + 4 > in.size) return false;
  const uint32_t len = in.data[byte] | in.data[byte + 1] << 8;
  const uint32_t nlen = in.data[byte + 2] | in.data[byte + 3] << 8;
  if (len != (~nlen & 0xFFFF)) return false;
  in.pos += 32 + uint64_t{len} * 8;
  produced += len;
  return !in.pastEnd();
}

// Walks all blocks. On success, `finalHeader` is the bit position of the
// final block's header and `end` the bit position just past that block.
bool walkStream(std::span<const uint8_t> buf, uint64_t* finalHeader, uint64_t* end) {
  BitReader in{buf.data(), buf.size()};
  uint64_t produced = 0;
  for (;;) {
    const uint64_t header = in.pos;
    if (header + 3 > uint64_t{buf.size()} * 8) return false;
    const bool final = in.take(1);
    bool ok;
    switch (in.take(2)) {
      case 0:
        ok = walkStoredBlock(in, produced);
        break;
      case 1:
        ok = walkSymbols(in, fixedTables().literals, fixedTables().distances, produced);
        break;
      case 2:
        ok = walkDynamicBlock(in, produced);
        break;
      default:
        return false;
    }
    if (!ok || in.pastEnd()) return false;
    if (final) {
      *finalHeader = header;
      *end = in.pos;
      // The stream must end in the byte that holds its last bit.
      return (in.pos + 7) / 8 == buf.size();
    }
  }
}

}  // namespace

size_t makeJoinable(std::span<uint8_t> buf, size_t length) {
  if (length == 0 || buf.size() < length + kJoinSlack) return 0;
  uint64_t finalHeader, end;
  if (!walkStream(buf.first(length), &finalHeader, &end)) return 0;
  buf[finalHeader >> 3] &= static_cast<uint8_t>(~(1u << (finalHeader & 7)));
  const unsigned used = end & 7;  // bits of the last byte in use
  if (used == 0) return length;
  buf[length - 1] &= static_cast<uint8_t>((1u << used) - 1);  // zero the padding
  // An empty stored block: three zero header bits, padding to the byte
  // boundary, then LEN 0 and NLEN 0xFFFF.
  if (used + 3 > 8) buf[length++] = 0;
  static constexpr uint8_t kEmptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
  std::memcpy(buf.data() + length, kEmptyStored, sizeof kEmptyStored);
  return length + sizeof kEmptyStored;
}

bool isCompleteDeflateStream(std::span<const uint8_t> buf) {
  uint64_t finalHeader, end;
  return walkStream(buf, &finalHeader, &end);
}

}  // namespace quorvane
