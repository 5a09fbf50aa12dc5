#include "bzip2_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "byte_order.h"
#include "pages.h"

namespace quorvane {

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359;
constexpr uint64_t kEndMagic = 0x177245385090;
constexpr unsigned kMaxCodeLength = 20;
constexpr unsigned kGroupSize = 50;  // symbols coded with one table
constexpr unsigned kMaxGroups = 6;
constexpr unsigned kMaxAlphabet = 258;  // RUNA, RUNB, 255 positions, end of block
// A block holds at most 900,000 symbols: 18,000 groups, and a compressor
// may name two tables more than it uses. Selectors past these are read and
// dropped, as the first decoders did.
constexpr unsigned kMaxSelectors = 2 + 900000 / kGroupSize;
constexpr unsigned kFastBits = 10;  // codes this long or shorter decode in one lookup
constexpr size_t kRunRoom = 256;    // a longest run, stored eight bytes at a time

// CRC-32 with the polynomial 0x04c11db7, most significant bit first, eight
// bytes a step: table k holds a byte's remainder followed by k zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables makeCrcTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000) != 0 ? (c << 1) ^ 0x04c11db7 : c << 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < t.size(); ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}

constexpr CrcTables kCrc = makeCrcTables();

// `crc` (not inverted) carried over `bytes`.
uint32_t updateCrc(uint32_t crc, const uint8_t* p, size_t n) {
  for (; n >= 8; n -= 8, p += 8) {
    const uint32_t a = crc ^ loadBe32(p);
    crc = kCrc[7][a >> 24] ^ kCrc[6][a >> 16 & 0xff] ^ kCrc[5][a >> 8 & 0xff] ^ kCrc[4][a & 0xff] ^
          kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
  }
  for (; n > 0; --n, ++p) crc = crc << 8 ^ kCrc[0][(crc >> 24) ^ *p];
  return crc;
}

// The stream's bits, first bit most significant. Past the end it reads
// zero bits, and says so once asked.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The next `n` bits, 1 <= n <= 32, left in place.
  uint32_t peek(unsigned n) {
    fill();
    return static_cast<uint32_t>(buf_ >> (64 - n));
  }
  void skip(unsigned n) {
    buf_ <<= n;
    held_ -= n;
  }
  uint32_t take(unsigned n) {
    const uint32_t v = peek(n);
    skip(n);
    return v;
  }
  bool take1() { return take(1) != 0; }
  // Whether more bits were taken than the stream has.
  bool overrun() const { return at_ * 8 - held_ > uint64_t{bytes_.size()} * 8; }

 private:
  // At least 32 bits held. The word loaded may hold bits past those
  // counted; they are the stream's own next bits, so loading them again
  // changes nothing.
  void fill() {
    if (held_ >= 32) return;
    if (at_ + 8 <= bytes_.size()) {
      buf_ |= loadBe64(bytes_.data() + at_) >> held_;
      const unsigned whole = (63 - held_) / 8;
      at_ += whole;
      held_ += whole * 8;
      return;
    }
    for (; held_ <= 56; ++at_, held_ += 8)
      if (at_ < bytes_.size()) buf_ |= uint64_t{bytes_[at_]} << (56 - held_);
  }

  std::span<const uint8_t> bytes_;
  uint64_t buf_ = 0;
  unsigned held_ = 0;
  uint64_t at_ = 0;
};

// One Huffman table, canonical: codes of one length are consecutive, in the
// order of their symbols, and shorter codes come first.
struct HuffmanTable {
  // By the next kFastBits bits: symbol << 5 | length, or 0 where the code
  // is longer.
  std::array<uint16_t, 1 << kFastBits> fast;
  std::array<uint32_t, kMaxCodeLength + 1> first;  // the first code of each length
  std::array<uint32_t, kMaxCodeLength + 1> count;  // codes of each length
  std::array<uint32_t, kMaxCodeLength + 1> index;  // the first's place in `sorted`
  std::array<uint16_t, kMaxAlphabet> sorted;       // symbols by code
};

// The table for the code lengths `lengths`; false unless they make a whole
// prefix code (one no code can be added to, and none is a prefix of
// another).
bool buildTable(std::span<const uint8_t> lengths, HuffmanTable* t) {
  t->count.fill(0);
  for (uint8_t len : lengths) ++t->count[len];
  int64_t left = 1;
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    left = left * 2 - t->count[len];
    if (left < 0) return false;
  }
  if (left != 0) return false;
  uint32_t code = 0, at = 0;
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    t->first[len] = code;
    t->index[len] = at;
    code = (code + t->count[len]) << 1;
    at += t->count[len];
  }
  t->fast.fill(0);
  std::array<uint32_t, kMaxCodeLength + 1> next = t->first;
  std::array<uint32_t, kMaxCodeLength + 1> place = t->index;
  for (size_t sym = 0; sym < lengths.size(); ++sym) {
    const unsigned len = lengths[sym];
    t->sorted[place[len]++] = static_cast<uint16_t>(sym);
    const uint32_t c = next[len]++;
    if (len > kFastBits) continue;
    const unsigned spare = kFastBits - len;
    const auto entry = static_cast<uint16_t>(sym << 5 | len);
    std::fill_n(t->fast.begin() + (c << spare), size_t{1} << spare, entry);
  }
  return true;
}

// The next symbol by table `t`; a whole code always gives one.
inline unsigned decodeSymbol(BitReader& in, const HuffmanTable& t) {
  const uint32_t bits = in.peek(kMaxCodeLength);
  const uint16_t e = t.fast[bits >> (kMaxCodeLength - kFastBits)];
  if (e != 0) {
    in.skip(e & 31);
    return e >> 5;
  }
  for (unsigned len = kFastBits + 1;; ++len) {
    const uint32_t code = bits >> (kMaxCodeLength - len);
    if (code - t.first[len] < t.count[len]) {
      in.skip(len);
      return t.sorted[t.index[len] + code - t.first[len]];
    }
  }
}

// Where content goes: pieces, handed on when nearly full; the block's CRC
// runs over each stretch as it is handed on or the block ends.
class Output {
 public:
  Output(uint64_t maxBytes, const std::function<void(Bzip2Piece)>& take, const Bzip2Spare& spare)
      : maxBytes_(maxBytes), take_(take), spare_(spare) {}

  // Room for `n` more bytes at `at()`; false past the limit.
  bool reserve(size_t n) {
    if (piece_.bytes && kBzip2PieceSize - size_ >= n) return true;
    return handOn();
  }
  uint8_t* at() { return piece_.bytes.get() + size_; }
  size_t room() const { return kBzip2PieceSize - size_; }
  void advance(size_t n) { size_ += n; }

  void startBlock() {
    crc_ = 0xffffffff;
    crcFrom_ = size_;
  }
  uint32_t blockCrc() {
    crc_ = updateCrc(crc_, piece_.bytes.get() + crcFrom_, size_ - crcFrom_);
    crcFrom_ = size_;
    return ~crc_;
  }
  // The last piece; false past the limit.
  bool finish() { return handOn(); }

 private:
  bool handOn() {
    if (piece_.bytes) {
      crc_ = updateCrc(crc_, piece_.bytes.get() + crcFrom_, size_ - crcFrom_);
      made_ += size_;
      if (made_ > maxBytes_) return false;
      if (size_ > 0) take_({std::move(piece_.bytes), size_});
    }
    if (spare_) piece_.bytes = spare_();
    if (!piece_.bytes) piece_.bytes = std::make_unique_for_overwrite<uint8_t[]>(kBzip2PieceSize);
    size_ = 0;
    crcFrom_ = 0;
    return true;
  }

  const uint64_t maxBytes_;
  const std::function<void(Bzip2Piece)>& take_;
  const Bzip2Spare& spare_;
  Bzip2Piece piece_;
  size_t size_ = 0;
  size_t crcFrom_ = 0;
  uint32_t crc_ = 0xffffffff;
  uint64_t made_ = 0;
};

// Undoing the run-length coding: after four equal bytes comes a count of
// more. The state carries over from one stretch of symbols to the next.
struct RunState {
  unsigned last = 256;  // no byte yet
  unsigned same = 0;    // equal bytes in a row, up to 4
};

bool expandRuns(std::span<const uint8_t> symbols, RunState& state, Output& out) {
  unsigned last = state.last, same = state.same;
  while (!symbols.empty()) {
    if (!out.reserve(kRunRoom)) return false;
    // As many symbols as surely fit, each a longest run at most.
    const size_t batch = std::min(symbols.size(), out.room() / kRunRoom);
    uint8_t* p = out.at();
    for (const uint8_t c : symbols.first(batch)) {
      if (same == 4) {
        // Eight bytes a store, up to 7 past the run: room was kept for them.
        const uint64_t eight = last * uint64_t{0x0101010101010101};
        for (unsigned k = 0; k < c; k += 8) std::memcpy(p + k, &eight, 8);
        p += c;
        same = 0;
        continue;
      }
      *p++ = c;
      same = c == last ? same + 1 : 1;
      last = c;
    }
    out.advance(static_cast<size_t>(p - out.at()));
    symbols = symbols.subspan(batch);
  }
  state = {last, same};
  return true;
}

// A block's symbols in the content's order, in stretches.
struct Symbols {
  ReleasedBuffer pool;
  std::vector<std::span<const uint8_t>> inOrder;
};

// Reads n rows of `tt` (each a byte and the next row) from row `first` on,
// into `symbols`.
//
// Following rows one at a time waits on memory at every step, as each
// row's place comes from the one before. So several walks go at once, from
// rows spread over the table: each stops where another began, and the
// stretches they read, joined in that order, are the content. Walks'
// first rows are marked in a bit the row numbers leave free.
//
// The rows form one cycle unless the block's content repeats itself whole
// ("abab..."): then the cycle from `first` is shorter than the block, and
// the content is that cycle read round and round. Such a block (or a
// damaged one) is read again by one walk, n rows from `first`.
void walkRows(uint32_t* tt, uint32_t n, uint32_t first, Symbols& symbols) {
  constexpr unsigned kWalks = 8;
  constexpr uint32_t kChunk = 16384;  // symbols a walk takes from the pool at a time
  constexpr uint32_t kMark = uint32_t{1} << 31;
  constexpr uint32_t kRowBits = 0x0fffff00;  // rows < 2^20, shifted by 8
  struct Walk {
    uint32_t row = 0;  // the next row to read
    uint32_t length = 0;
    uint8_t* out = nullptr;
    uint8_t* end = nullptr;
    std::vector<uint8_t*> chunks;
    int next = -1;  // the walk whose first row this one reached
  };
  std::array<Walk, kWalks> walks;
  std::array<uint32_t, kWalks> starts;
  unsigned count = 0;
  starts[count++] = first;
  if (n >= kWalks * kChunk)
    for (unsigned j = 1; j < kWalks; ++j)
      if (const uint32_t row = j * (n / kWalks); row != first) starts[count++] = row;
  for (unsigned j = 0; j < count; ++j) {
    walks[j].row = starts[j];
    tt[starts[j]] |= kMark;
  }
  const size_t poolChunks = n / kChunk + count + 1;
  symbols.pool = releasedBuffer(poolChunks * kChunk);
  if (!symbols.pool) throw std::bad_alloc();
  size_t taken = 0;
  for (unsigned active = count; active > 0;) {
    for (unsigned j = 0; j < count; ++j) {
      Walk& w = walks[j];
      if (w.next >= 0) continue;
      const uint32_t e = tt[w.row];
      if ((e & kMark) != 0 && w.length > 0) {
        w.next = static_cast<int>(std::find(starts.begin(), starts.begin() + count, w.row) -
                                  starts.begin());
        --active;
        continue;
      }
      if (w.out == w.end) {
        w.out = symbols.pool.get() + taken++ * kChunk;
        w.end = w.out + kChunk;
        w.chunks.push_back(w.out);
      }
      *w.out++ = static_cast<uint8_t>(e);
      w.row = (e & kRowBits) >> 8;
      ++w.length;
    }
  }
  // From the first walk, each to the next: every walk once, and back.
  uint32_t covered = 0;
  int j = 0;
  for (unsigned k = 0; k < count && (k == 0 || j > 0); ++k) {
    const Walk& w = walks[static_cast<unsigned>(j)];
    for (size_t c = 0; c < w.chunks.size(); ++c)
      symbols.inOrder.emplace_back(w.chunks[c],
                                   std::min<size_t>(kChunk, w.length - c * size_t{kChunk}));
    covered += w.length;
    j = w.next;
  }
  if (j == 0 && covered == n) return;
  // Each row was read once at most, so the pool holds n symbols.
  uint8_t* out = symbols.pool.get();
  for (uint32_t i = 0, row = first; i < n; ++i) {
    const uint32_t e = tt[row];
    out[i] = static_cast<uint8_t>(e);
    row = (e & kRowBits) >> 8;
  }
  symbols.inOrder.assign(1, {out, n});
}

// What one block's decoding needs beside its content: the tables and the
// choice of table for each group.
struct BlockTables {
  std::array<HuffmanTable, kMaxGroups> tables;
  std::array<uint8_t, kMaxSelectors> selectors;
};

// The byte values in use, in order: a bit for each range of 16 values, a
// bit for each value of a range in use. False when none is.
bool readValuesInUse(BitReader& in, std::array<uint8_t, 256>* used, unsigned* inUse) {
  *inUse = 0;
  const uint32_t ranges = in.take(16);
  for (unsigned r = 0; r < 16; ++r) {
    if ((ranges >> (15 - r) & 1) == 0) continue;
    const uint32_t values = in.take(16);
    for (unsigned v = 0; v < 16; ++v)
      if ((values >> (15 - v) & 1) != 0) (*used)[(*inUse)++] = static_cast<uint8_t>(r * 16 + v);
  }
  return *inUse > 0;
}

// The choice of table for each group of symbols, move-to-front coded;
// those past the most a block may use are read and dropped.
bool readSelectors(BitReader& in, unsigned groups, BlockTables& bt, unsigned* selectorCount) {
  *selectorCount = in.take(15);
  if (*selectorCount == 0) return false;
  std::array<uint8_t, kMaxGroups> order{};
  for (unsigned g = 0; g < groups; ++g) order[g] = static_cast<uint8_t>(g);
  for (unsigned i = 0; i < *selectorCount; ++i) {
    unsigned j = 0;
    while (in.take1())
      if (++j >= groups) return false;
    const uint8_t g = order[j];
    std::memmove(order.data() + 1, order.data(), j);
    order[0] = g;
    if (i < kMaxSelectors) bt.selectors[i] = g;
  }
  *selectorCount = std::min(*selectorCount, kMaxSelectors);
  return true;
}

// Each group's code lengths, delta coded, and the table built from them.
bool readTables(BitReader& in, unsigned groups, unsigned alphabet, BlockTables& bt) {
  std::array<uint8_t, kMaxAlphabet> lengths;
  for (unsigned g = 0; g < groups; ++g) {
    unsigned len = in.take(5);
    for (unsigned s = 0; s < alphabet; ++s) {
      for (;;) {
        if (len < 1 || len > kMaxCodeLength) return false;
        if (!in.take1()) break;
        len += in.take1() ? -1u : 1u;
      }
      lengths[s] = static_cast<uint8_t>(len);
    }
    if (!buildTable({lengths.data(), alphabet}, &bt.tables[g])) return false;
  }
  return true;
}

// The symbols: the block's last column, a byte in each of `tt`'s low 8
// bits (room for `maxSymbols`), their number in `n` and how often each
// byte occurs in `counts`. Runs of the front value come as RUNA/RUNB
// digits, the others by their place in the move-to-front order.
bool decodeSymbols(BitReader& in, const BlockTables& bt, unsigned selectorCount,
                   const std::array<uint8_t, 256>& used, unsigned inUse, uint32_t maxSymbols,
                   uint32_t* tt, std::array<uint32_t, 256>* counts, uint32_t* count) {
  const unsigned endOfBlock = inUse + 1;
  std::array<uint32_t, 256> seen{};  // kept here, where no store to `tt` can touch it
  std::array<uint8_t, 256> front;    // move-to-front order of `used`'s places
  for (unsigned i = 0; i < 256; ++i) front[i] = static_cast<uint8_t>(i);
  uint32_t n = 0;
  unsigned selector = 0, groupLeft = 0;
  const HuffmanTable* table = nullptr;
  uint32_t run = 0, runBit = 1;
  for (;;) {
    if (groupLeft == 0) {
      if (selector >= selectorCount) return false;
      table = &bt.tables[bt.selectors[selector++]];
      groupLeft = kGroupSize;
    }
    --groupLeft;
    const unsigned sym = decodeSymbol(in, *table);
    if (sym <= 1) {  // RUNA adds the place's bit, RUNB twice it
      run += runBit << sym;
      runBit <<= 1;
      if (runBit > (uint32_t{1} << 20)) return false;
      continue;
    }
    if (run > 0) {
      if (run > maxSymbols - n) return false;
      const uint8_t c = used[front[0]];
      seen[c] += run;
      std::fill_n(tt + n, run, uint32_t{c});
      n += run;
      run = 0;
      runBit = 1;
    }
    if (sym == endOfBlock) break;
    if (n >= maxSymbols) return false;
    const unsigned k = sym - 1;
    const uint8_t place = front[k];
    std::memmove(front.data() + 1, front.data(), k);
    front[0] = place;
    const uint8_t c = used[place];
    ++seen[c];
    tt[n++] = c;
  }
  *counts = seen;
  *count = n;
  return true;
}

// Each entry's upper 24 bits: the row whose last byte is this row's first,
// so that following them from the original's row reads the content.
void linkRows(uint32_t* tt, uint32_t n, const std::array<uint32_t, 256>& counts) {
  std::array<uint32_t, 256> start;
  uint32_t sum = 0;
  for (unsigned c = 0; c < 256; ++c) {
    start[c] = sum;
    sum += counts[c];
  }
  for (uint32_t i = 0; i < n; ++i) tt[start[tt[i] & 0xff]++] |= i << 8;
}

// Decodes the block after its start marker into `out`, checking it against
// `expectedCrc`. The table of rows, room for `maxSymbols` (the stream's
// block size), goes once the symbols are in order: writing out their runs
// needs them alone. Both go back to the system at once, so that memory
// holds no more than one block's at a time.
Bzip2Result decodeBlock(BitReader& in, uint32_t expectedCrc, uint32_t maxSymbols, BlockTables& bt,
                        Output& out) {
  if (in.take1()) return Bzip2Result::kCorrupt;  // randomised
  const uint32_t origin = in.take(24);
  std::array<uint8_t, 256> used{};
  unsigned inUse = 0, selectorCount = 0;
  if (!readValuesInUse(in, &used, &inUse)) return Bzip2Result::kCorrupt;
  const unsigned groups = in.take(3);
  if (groups < 2 || groups > kMaxGroups || !readSelectors(in, groups, bt, &selectorCount) ||
      !readTables(in, groups, inUse + 2, bt))
    return Bzip2Result::kCorrupt;

  ReleasedBuffer rows = releasedBuffer(size_t{maxSymbols} * sizeof(uint32_t));
  if (!rows) throw std::bad_alloc();
  uint32_t* const tt = reinterpret_cast<uint32_t*>(rows.get());
  std::array<uint32_t, 256> counts{};
  uint32_t n = 0;
  if (!decodeSymbols(in, bt, selectorCount, used, inUse, maxSymbols, tt, &counts, &n) ||
      origin >= n || in.overrun())
    return Bzip2Result::kCorrupt;
  linkRows(tt, n, counts);

  // The content in order, then undoing the run-length coding.
  Symbols symbols;
  walkRows(tt, n, tt[origin] >> 8, symbols);
  rows.reset();
  out.startBlock();
  RunState runs;
  for (std::span<const uint8_t> piece : symbols.inOrder)
    if (!expandRuns(piece, runs, out)) return Bzip2Result::kTooLong;
  return out.blockCrc() == expectedCrc ? Bzip2Result::kOk : Bzip2Result::kCorrupt;
}

}  // namespace

Bzip2Result decodeBzip2(std::span<const uint8_t> stream, uint64_t maxBytes,
                        const std::function<void(Bzip2Piece)>& take, const Bzip2Spare& spare) {
  if (stream.size() < 4 || std::memcmp(stream.data(), "BZh", 3) != 0 || stream[3] < '1' ||
      stream[3] > '9')
    return Bzip2Result::kCorrupt;
  const uint32_t maxSymbols = 100000 * static_cast<uint32_t>(stream[3] - '0');
  BitReader in(stream.subspan(4));
  Output out(maxBytes, take, spare);
  std::unique_ptr<BlockTables> tables;
  uint32_t combined = 0;
  for (;;) {
    const uint64_t magic = uint64_t{in.take(24)} << 24 | in.take(24);
    const uint32_t crc = in.take(32);
    if (magic == kEndMagic) {
      if (crc != combined || in.overrun()) return Bzip2Result::kCorrupt;
      return out.finish() ? Bzip2Result::kOk : Bzip2Result::kTooLong;
    }
    if (magic != kBlockMagic) return Bzip2Result::kCorrupt;
    if (!tables) tables = std::make_unique<BlockTables>();
    if (Bzip2Result r = decodeBlock(in, crc, maxSymbols, *tables, out); r != Bzip2Result::kOk)
      return r;
    combined = (combined << 1 | combined >> 31) ^ crc;
  }
}

}  // namespace quorvane
