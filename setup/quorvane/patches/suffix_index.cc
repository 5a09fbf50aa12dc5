#include "suffix_index.h"

#include <divsufsort.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "byte_order.h"
#include "sys.h"

namespace quorvane {

namespace {

// Lookups run side by side in groups of at most this many.
constexpr size_t kGroup = 16;

// Every this many sorted suffixes, the index keeps the suffix's first
// sixteen bytes, where a lookup starts.
constexpr size_t kSampleEvery = 32;

// The first sixteen bytes of `bytes` (zeros past its end), in an order that
// is theirs.
SampleKey keyOf(std::span<const uint8_t> bytes) {
  if (bytes.size() >= 16)
    return {__builtin_bswap64(loadLe64(bytes.data())),
            __builtin_bswap64(loadLe64(bytes.data() + 8))};
  uint64_t word[2] = {0, 0};
  for (size_t i = 0; i < 16; ++i)
    word[i / 8] = word[i / 8] << 8 | (i < bytes.size() ? bytes[i] : 0);
  return {word[0], word[1]};
}

uint32_t positionAt(const SuffixIndex& index, uint64_t i) {
  const uint64_t bit = i * index.bits;
  return static_cast<uint32_t>(loadLe64(index.sorted.get() + bit / 8) >> (bit % 8)) &
         ((uint32_t{1} << index.bits) - 1);
}

// Packs the 32-bit positions at the start of `bytes` into `bits` bits each,
// in place: a group is read out before it is written, and the packed words
// never reach positions not read yet.
void pack(uint8_t* bytes, uint64_t count, unsigned bits) {
  constexpr uint64_t kBatch = 4096;
  uint32_t batch[kBatch];
  for (uint64_t first = 0; first < count; first += kBatch) {
    const uint64_t n = std::min(kBatch, count - first);
    std::memcpy(batch, bytes + first * 4, n * 4);
    for (uint64_t k = 0; k < n; ++k) {
      const uint64_t bit = (first + k) * bits;
      uint8_t* at = bytes + bit / 8;
      const uint64_t mask = ((uint64_t{1} << bits) - 1) << (bit % 8);
      storeLe64(at, (loadLe64(at) & ~mask) | (uint64_t{batch[k]} << (bit % 8)));
    }
  }
}

// How far `a` and `b` agree beyond their first `from` bytes (which they
// share), counted from their start; eight bytes at a time.
size_t commonPrefix(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t from) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = from;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      const uint64_t d = x ^ y;
      return i + static_cast<size_t>(std::endian::native == std::endian::little
                                         ? std::countr_zero(d) / 8
                                         : std::countl_zero(d) / 8);
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// One lookup: a binary search between the sorted suffixes `lo` and `hi`
// (both included) that never compares again what both ends are known to
// share with the target: every suffix between two that begin with the same
// bytes begins with them too.
struct Search {
  std::span<const uint8_t> target;
  int64_t lo = 0, hi = 0, mid = 0;
  size_t lcpLo = 0, lcpHi = 0;
  uint32_t at = 0;  // the position of suffix `mid`
};

}  // namespace

void FreePages::operator()(uint8_t* p) const {
  freePages(p);
}

bool buildSuffixIndex(std::span<const uint8_t> old, SuffixIndex* index, std::string* err) {
  if (old.size() >= kMaxIndexedBytes) {
    *err = "larger than a patch can be made for";
    return false;
  }
  index->old = old;
  index->bits = static_cast<unsigned>(std::max<uint64_t>(1, std::bit_width(old.size())));
  // Room for the 32-bit positions, and for the last packed word's load;
  // more than a 32-bit host can give for the largest contents.
  const uint64_t wanted = uint64_t{old.size()} * 4 + 8;
  const auto room = static_cast<size_t>(wanted);
  if (room == wanted) index->sorted.reset(allocatePages(room));
  if (!index->sorted) {
    *err = "out of memory";
    return false;
  }
  auto* positions = reinterpret_cast<saidx_t*>(index->sorted.get());
  if (!old.empty() && divsufsort(old.data(), positions, static_cast<saidx_t>(old.size())) != 0) {
    *err = "the suffix sort failed";
    return false;
  }
  pack(index->sorted.get(), old.size(), index->bits);
  // The memory past the packed positions goes back before the samples take
  // theirs.
  shrinkPages(index->sorted.get(), room,
              static_cast<size_t>((uint64_t{old.size()} * index->bits + 7) / 8 + 8));
  const size_t samples = (old.size() + kSampleEvery - 1) / kSampleEvery;
  index->keyPages.reset(allocatePages(std::max<size_t>(samples, 1) * sizeof(SampleKey)));
  if (!index->keyPages) {
    *err = "out of memory";
    return false;
  }
  auto* keys = reinterpret_cast<SampleKey*>(index->keyPages.get());
  for (size_t i = 0; i < samples; ++i)
    keys[i] = keyOf(old.subspan(positionAt(*index, i * kSampleEvery)));
  index->keys = {keys, samples};
  return true;
}

void longestMatches(const SuffixIndex& index, std::span<const uint8_t> content, int64_t first,
                    size_t count, Match* out) {
  const std::span<const uint8_t> old = index.old;
  if (old.empty()) {
    std::fill(out, out + count, Match{});
    return;
  }
  const uint8_t* sorted = index.sorted.get();
  const auto suffix = [&](uint32_t at) { return old.subspan(at); };
  const SampleKey* keys = index.keys.data();
  const size_t samples = index.keys.size();
  for (size_t done = 0; done < count; done += kGroup) {
    const size_t n = std::min(kGroup, count - done);
    Search s[kGroup];
    // First among the samples: the first whose key is not below the
    // target's (`lower`) and the first above it (`upper`), both searches
    // for every target at once, a level at a time.
    SampleKey key[kGroup];
    size_t lower[kGroup], upper[kGroup];
    for (size_t k = 0; k < n; ++k) {
      s[k].target = content.subspan(static_cast<size_t>(first) + done + k);
      key[k] = keyOf(s[k].target);
      lower[k] = upper[k] = 0;
    }
    for (size_t left = samples; left > 1;) {
      const size_t half = left / 2;
      for (size_t k = 0; k < n; ++k) {
        __builtin_prefetch(keys + lower[k] + half);
        __builtin_prefetch(keys + upper[k] + half);
      }
      for (size_t k = 0; k < n; ++k) {
        lower[k] += keys[lower[k] + half] < key[k] ? half : 0;
        upper[k] += keys[upper[k] + half] <= key[k] ? half : 0;
      }
      left -= half;
    }
    // The target lies between the last sample below it and the first one
    // above it.
    for (size_t k = 0; k < n; ++k) {
      lower[k] += keys[lower[k]] < key[k];
      upper[k] += keys[upper[k]] <= key[k];
      s[k].lo = lower[k] == 0 ? 0 : static_cast<int64_t>((lower[k] - 1) * kSampleEvery);
      s[k].hi = upper[k] == samples ? static_cast<int64_t>(old.size()) - 1
                                    : static_cast<int64_t>(upper[k] * kSampleEvery);
      __builtin_prefetch(sorted + static_cast<uint64_t>(s[k].lo) * index.bits / 8);
      __builtin_prefetch(sorted + static_cast<uint64_t>(s[k].hi) * index.bits / 8);
    }
    // What the ends of each range share with the target, their memory
    // fetched for all searches first.
    uint32_t atLo[kGroup], atHi[kGroup];
    for (size_t k = 0; k < n; ++k) {
      atLo[k] = positionAt(index, static_cast<uint64_t>(s[k].lo));
      atHi[k] = positionAt(index, static_cast<uint64_t>(s[k].hi));
      __builtin_prefetch(old.data() + atLo[k]);
      __builtin_prefetch(old.data() + atHi[k]);
    }
    for (size_t k = 0; k < n; ++k) {
      s[k].lcpLo = commonPrefix(suffix(atLo[k]), s[k].target, 0);
      s[k].lcpHi = commonPrefix(suffix(atHi[k]), s[k].target, 0);
    }
    // Each round takes every unfinished search one step: the suffixes'
    // positions are fetched for all of them, then the suffixes' bytes, then
    // the comparisons are made.
    for (bool more = true; more;) {
      more = false;
      for (size_t k = 0; k < n; ++k) {
        if (s[k].hi - s[k].lo < 2) continue;
        s[k].mid = s[k].lo + (s[k].hi - s[k].lo) / 2;
        __builtin_prefetch(sorted + static_cast<uint64_t>(s[k].mid) * index.bits / 8);
      }
      for (size_t k = 0; k < n; ++k) {
        if (s[k].hi - s[k].lo < 2) continue;
        s[k].at = positionAt(index, static_cast<uint64_t>(s[k].mid));
        __builtin_prefetch(old.data() + s[k].at + std::min(s[k].lcpLo, s[k].lcpHi));
      }
      for (size_t k = 0; k < n; ++k) {
        Search& x = s[k];
        if (x.hi - x.lo < 2) continue;
        const std::span<const uint8_t> mid = suffix(x.at);
        const size_t lcp = commonPrefix(mid, x.target, std::min(x.lcpLo, x.lcpHi));
        // Below the target when it differs first by a smaller byte; a suffix
        // that is a prefix of the target, or the other way, counts as above.
        if (lcp < std::min(mid.size(), x.target.size()) && mid[lcp] < x.target[lcp]) {
          x.lo = x.mid;
          x.lcpLo = lcp;
        } else {
          x.hi = x.mid;
          x.lcpHi = lcp;
        }
        more |= x.hi - x.lo >= 2;
      }
    }
    for (size_t k = 0; k < n; ++k) {
      const bool low = s[k].lcpLo > s[k].lcpHi;
      out[done + k].length = static_cast<int64_t>(std::max(s[k].lcpLo, s[k].lcpHi));
      out[done + k].pos = positionAt(index, static_cast<uint64_t>(low ? s[k].lo : s[k].hi));
    }
  }
}

}  // namespace quorvane
