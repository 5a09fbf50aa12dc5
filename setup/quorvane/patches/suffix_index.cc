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
constexpr size_t kGroup = 32;

// The key tree keeps one key for every this many suffixes: the ranges a
// lookup has left when it comes out of the tree are about as wide.
constexpr int64_t kKeyEvery = 32;

// The first sixteen bytes of `bytes`, padded with `pad` past its end.
SampleKey keyOf(std::span<const uint8_t> bytes, uint8_t pad) {
  if (bytes.size() >= 16)
    return {__builtin_bswap64(loadLe64(bytes.data())),
            __builtin_bswap64(loadLe64(bytes.data() + 8))};
  uint64_t word[2] = {0, 0};
  for (size_t i = 0; i < 16; ++i)
    word[i / 8] = word[i / 8] << 8 | (i < bytes.size() ? bytes[i] : pad);
  return {word[0], word[1]};
}

// Where two keys differ first: the byte (16 where they are equal), which
// of the two is below, and the first's byte there. Without branches but one:
// which key is below is as likely as not.
struct KeyDifference {
  unsigned at = 16;
  bool below = false;  // the first is
  uint8_t inFirst = 0;
};

KeyDifference differenceOf(const SampleKey& a, const SampleKey& b) {
  const bool inHigh = a.high != b.high;
  const uint64_t x = inHigh ? a.high : a.low, y = inHigh ? b.high : b.low;
  if (x == y) return {};
  const auto bit = static_cast<unsigned>(std::countl_zero(x ^ y)) & ~7u;
  return {(inHigh ? 0u : 8u) + bit / 8, x < y, static_cast<uint8_t>(x >> (56 - bit))};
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

// Where the ranks from `lo` to `hi` are halved: the same rank in the key
// tree and in every search, since a search must halve where the classic one
// does.
int64_t halfway(int64_t lo, int64_t hi) {
  return lo + (hi - lo) / 2;
}

// One lookup: the halvings between two sorted suffixes (by rank; -1 stands
// for the empty suffix, below them all). Each end carries what it shares
// with the target where that is known (0 where not, which is never more): a
// comparison never compares again what both ends share, since every suffix
// between two that begin with the same bytes begins with them too.
struct Search {
  std::span<const uint8_t> target;
  SampleKey key;
  int64_t mid = 0;
  // The ends, the upper first and the lower second; indexed by whether a
  // suffix in the middle is below the target, they take it without a branch
  // that could be mispredicted every other time.
  int64_t end[2] = {0, -1};
  size_t lcp[2] = {0, 0};
  bool known[2] = {false, true};
  // The node whose key set an end on the way down the tree, where it did:
  // what that suffix shares with the target is worked out once the search
  // leaves the tree.
  uint64_t setBy[2] = {0, 0};
  uint64_t node = 1;  // where the search stands in the key tree, and past it
  uint32_t at = 0;    // the position of suffix `mid`, when it is compared
  bool compare = false;
  int64_t width() const { return end[0] - end[1]; }
  int64_t middle() const { return halfway(end[1], end[0]); }
};

// What a suffix shares with the target, from where their keys differ
// first: the bytes before, when the suffix has the byte it differs in (one
// below the target always has; one above unless that byte is its padding).
// Not known otherwise, and then 0, which is never more.
void shareFromKeys(const KeyDifference& d, size_t targetSize, size_t* lcp, bool* known) {
  *known = d.below | (d.inFirst != 0xff);
  *lcp = std::min<size_t>(d.at, targetSize) & -size_t{*known};
}

// Takes `x` into the half of its range that holds the target: the upper
// when suffix `mid`, which shares `lcp` bytes with it, is below it.
void halve(Search& x, bool below, size_t lcp, bool known) {
  x.end[below] = x.mid;
  x.lcp[below] = lcp;
  x.known[below] = known;
  x.node = 2 * x.node + below;
}

// Fills the key tree below `node`, whose range is `lo` to `hi`: in sorted
// order, so that the positions are read one after another.
void fillKeys(const SuffixIndex& index, SampleKey* keys, uint64_t nodes, uint64_t node, int64_t lo,
              int64_t hi) {
  if (node >= nodes) return;
  const int64_t mid = halfway(lo, hi);
  fillKeys(index, keys, nodes, 2 * node, lo, mid);
  keys[node] = keyOf(index.old.subspan(positionAt(index, static_cast<uint64_t>(mid))), 0xff);
  fillKeys(index, keys, nodes, 2 * node + 1, mid, hi);
}

}  // namespace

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
  // The memory past the packed positions goes back before the keys take
  // theirs.
  shrinkPages(index->sorted.get(), room,
              static_cast<size_t>((uint64_t{old.size()} * index->bits + 7) / 8 + 8));
  // As many levels as leave ranges of at least `kKeyEvery` suffixes: every
  // range on a level is as wide as the content's halved that often, or one
  // more.
  const size_t nodes = std::max<size_t>(1, old.size() / kKeyEvery);
  index->keyPages.reset(allocatePages(nodes * sizeof(SampleKey)));
  if (!index->keyPages) {
    *err = "out of memory";
    return false;
  }
  auto* keys = reinterpret_cast<SampleKey*>(index->keyPages.get());
  fillKeys(*index, keys, nodes, 1, -1, static_cast<int64_t>(old.size()) - 1);
  index->keys = {keys, nodes};
  return true;
}

namespace {

// The searches in a group, each started at the root of the key tree with
// the whole sorted range.
void startSearches(const SuffixIndex& index, std::span<const uint8_t> content, int64_t first,
                   std::span<Search> s) {
  for (size_t k = 0; k < s.size(); ++k) {
    s[k].target = content.subspan(static_cast<size_t>(first) + k);
    s[k].key = keyOf(s[k].target, 0);
    s[k].end[0] = static_cast<int64_t>(index.old.size()) - 1;
  }
}

// Down the key tree, every search a level at a time, as far as the keys
// decide: one key, one comparison and the move a level.
void descendKeyTree(const SuffixIndex& index, std::span<Search> s) {
  const SampleKey* keys = index.keys.data();
  const uint64_t nodes = index.keys.size();
  for (bool down = true; down;) {
    down = false;
    for (Search& x : s) {
      if (x.node >= nodes) continue;
      const SampleKey& nodeKey = keys[x.node];
      if (nodeKey == x.key) continue;
      const bool below =
          (nodeKey.high < x.key.high) | ((nodeKey.high == x.key.high) & (nodeKey.low < x.key.low));
      x.end[below] = x.middle();
      x.setBy[below] = x.node;
      x.node = 2 * x.node + below;
      if (4 * x.node < nodes) __builtin_prefetch(keys + 4 * x.node);
      down = true;
    }
  }
}

// What the ends that the key tree set share with the target, as far as
// their keys tell.
void shareFromTheKeys(const SuffixIndex& index, std::span<Search> s) {
  const SampleKey* keys = index.keys.data();
  for (Search& x : s) {
    for (int e : {0, 1}) {
      if (x.setBy[e] == 0) continue;
      shareFromKeys(differenceOf(keys[x.setBy[e]], x.key), x.target.size(), &x.lcp[e], &x.known[e]);
    }
  }
}

// The halvings left. Each round takes every unfinished search one halving.
// Where the key tree decides it, the search moves on at once; the others
// fetch their middle suffix's position for all of them, then its bytes,
// then make the comparisons.
void halveToTheEnd(const SuffixIndex& index, std::span<Search> s) {
  const std::span<const uint8_t> old = index.old;
  const uint8_t* sorted = index.sorted.get();
  const auto entry = [&](int64_t rank) {
    return sorted + static_cast<uint64_t>(rank) * index.bits / 8;
  };
  const SampleKey* keys = index.keys.data();
  const uint64_t nodes = index.keys.size();
  for (bool more = true; more;) {
    for (Search& x : s) {
      x.compare = false;
      if (x.width() < 2) continue;
      x.mid = x.middle();
      if (x.node < nodes) {
        const KeyDifference d = differenceOf(keys[x.node], x.key);
        if (d.at < 16) {
          size_t lcp = 0;
          bool known = false;
          shareFromKeys(d, x.target.size(), &lcp, &known);
          halve(x, d.below, lcp, known);
          if (4 * x.node < nodes) __builtin_prefetch(keys + 4 * x.node);
          continue;
        }
      }
      x.compare = true;
      if (x.node >= nodes && x.node < 2 * nodes) {
        // Just past the tree: the positions of the whole range left, a few
        // cache lines, are fetched at once rather than one a halving.
        for (const uint8_t* p = entry(x.end[1] + 1); p <= entry(x.end[0]) + 7; p += 64)
          __builtin_prefetch(p);
      } else {
        __builtin_prefetch(entry(x.mid));
      }
    }
    for (Search& x : s) {
      if (!x.compare) continue;
      x.at = positionAt(index, static_cast<uint64_t>(x.mid));
      const uint8_t* bytes = old.data() + x.at + std::min(x.lcp[0], x.lcp[1]);
      __builtin_prefetch(bytes);
      __builtin_prefetch(bytes + 64);
    }
    more = false;
    for (Search& x : s) {
      if (x.compare) {
        const std::span<const uint8_t> mid = old.subspan(x.at);
        const size_t lcp = commonPrefix(mid, x.target, std::min(x.lcp[0], x.lcp[1]));
        // Below the target when it differs first by a smaller byte; a
        // suffix that is a prefix of the target, or the other way, counts as
        // above.
        halve(x, lcp < std::min(mid.size(), x.target.size()) && mid[lcp] < x.target[lcp], lcp,
              true);
      }
      more |= x.width() >= 2;
    }
  }
}

// The search ends between two suffixes: the one that shares more with the
// target, the upper where they share as much. What an end shares that the
// key tree left unknown is compared now.
void matchAtTheEnds(const SuffixIndex& index, std::span<Search> s, Match* out) {
  const std::span<const uint8_t> old = index.old;
  const uint8_t* sorted = index.sorted.get();
  const auto entry = [&](int64_t rank) {
    return sorted + static_cast<uint64_t>(rank) * index.bits / 8;
  };
  uint32_t at[kGroup][2];
  for (const Search& x : s) {
    if (x.end[1] >= 0) __builtin_prefetch(entry(x.end[1]));
    __builtin_prefetch(entry(x.end[0]));
  }
  for (size_t k = 0; k < s.size(); ++k) {
    for (int e : {0, 1}) {
      at[k][e] = s[k].end[e] >= 0 ? positionAt(index, static_cast<uint64_t>(s[k].end[e])) : 0;
      if (!s[k].known[e]) __builtin_prefetch(old.data() + at[k][e]);
    }
  }
  for (size_t k = 0; k < s.size(); ++k) {
    Search& x = s[k];
    for (int e : {0, 1})
      if (!x.known[e]) x.lcp[e] = commonPrefix(old.subspan(at[k][e]), x.target, 0);
    const bool low = x.lcp[1] > x.lcp[0];
    out[k].length = static_cast<int64_t>(x.lcp[low]);
    out[k].pos = at[k][low];
  }
}

}  // namespace

void longestMatches(const SuffixIndex& index, std::span<const uint8_t> content, int64_t first,
                    size_t count, Match* out) {
  if (index.old.empty()) {
    std::fill(out, out + count, Match{});
    return;
  }
  // In groups that search side by side: each step of every search is asked
  // of memory before any is used.
  for (size_t done = 0; done < count; done += kGroup) {
    Search group[kGroup];
    const std::span<Search> s(group, std::min(kGroup, count - done));
    startSearches(index, content, first + static_cast<int64_t>(done), s);
    descendKeyTree(index, s);
    shareFromTheKeys(index, s);
    halveToTheEnd(index, s);
    matchAtTheEnds(index, s, out + done);
  }
}

}  // namespace quorvane
