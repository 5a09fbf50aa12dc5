// The old content's suffixes in sorted order, for finding the longest match
// of any new bytes anywhere in the old content.
//
// The suffixes are sorted by libdivsufsort into 32-bit positions, which are
// then packed into as few bits as the content's length needs (23 for a
// content of 8 MB) and the rest of the memory given back.
//
// A lookup halves the sorted suffixes as patches have always been looked up:
// from below the first suffix (where the empty one stands) to the last, it
// compares the middle suffix with the target over the shorter of the two
// and goes up when the suffix is below. Where a suffix of the old content is
// a shorter prefix of the target, that comparison is not in sorted order,
// and where the search ends depends on the halvings it makes: so a lookup
// makes exactly those. The first sixteen bytes of the suffixes where the
// first halvings fall (about one in 32) are kept as a tree, a level after
// another, and decide those steps without the suffix itself. Both are
// looked up at random: they lie in huge pages where the host has them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "pages.h"

namespace quorvane {

// Contents larger than this are not indexed: the suffix sort counts in
// 32-bit positions.
inline constexpr uint64_t kMaxIndexedBytes = uint64_t{1} << 31;

// The first sixteen bytes of a suffix or a target, ordered as the bytes
// are.
struct SampleKey {
  uint64_t high = 0, low = 0;
  auto operator<=>(const SampleKey&) const = default;
};

struct SuffixIndex {
  std::span<const uint8_t> old;
  PageBuffer sorted;  // the positions, `bits` each, little-endian
  unsigned bits = 0;
  // The keys of the suffixes in the middle of the first halvings: `keys[1]`
  // the first's, `keys[2 * i]` and `keys[2 * i + 1]` those of the lower and
  // the upper half of `keys[i]`'s range. A suffix shorter than its key is
  // padded with 0xff: it then never sorts below a target it is a prefix of.
  PageBuffer keyPages;
  std::span<const SampleKey> keys;
};

// The index of `old`, which must outlive it. False, with `err`, when
// memory runs out or the content is too large.
bool buildSuffixIndex(std::span<const uint8_t> old, SuffixIndex* index, std::string* err);

// The match of a target's start in the old content that a lookup finds:
// the longer of the two suffixes where its halvings end, which is the
// longest but where a suffix ends inside the target.
struct Match {
  int64_t length = 0;
  int64_t pos = 0;  // where it starts in the old content
};

// The matches of `count` targets: the suffixes of `content` from
// `first` on. The lookups run side by side, so that their memory accesses,
// which miss every cache, overlap.
void longestMatches(const SuffixIndex& index, std::span<const uint8_t> content, int64_t first,
                    size_t count, Match* out);

}  // namespace quorvane
