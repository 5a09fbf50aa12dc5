// Making a binary patch (see bsdiff_patch.h) that turns one release's
// content into another's.
//
// The old content's suffixes are sorted (suffix_index.h); the new content
// is then scanned from start to end. At each position the longest match
// anywhere in the old content is looked up; the scan stays with the
// alignment it has (new bytes set against old bytes at a fixed distance, the
// differences going into the diff block) until a match at another alignment
// is clearly better, extends each alignment as far forwards and backwards
// as it keeps at least half of the bytes equal, and puts what no alignment
// covers into the extra block. Binaries change mostly by shifted code and
// data whose addresses differ, so the diff block is mostly zeros and
// compresses to little.
//
// On several threads the new content is cut into segments scanned at once,
// each from a fresh start. A segment's scan carries on past its end until
// it reaches a state (position, alignment, last match) that the next
// segment's scan reached too: from there the two make the same entries, so
// the patch is byte for byte the one a single scan makes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bsdiff_patch.h"
#include "suffix_index.h"

namespace quorvane {

// Contents larger than this are not patched.
inline constexpr uint64_t kMaxPatchedBytes = kMaxIndexedBytes;

// The new content is scanned in segments of this many bytes; a segment's
// scan goes this far past its end to meet the next one's.
inline constexpr uint64_t kScanSegmentBytes = uint64_t{1} << 20;
inline constexpr uint64_t kScanOverlapBytes = uint64_t{1} << 13;

// A control entry as the scan keeps it: below kMaxPatchedBytes every length
// and seek fits 32 bits, and the entries take half the memory while the
// index is alive.
struct ScannedControl {
  int32_t diff = 0, extra = 0, seek = 0;
  bool operator==(const ScannedControl&) const = default;
};

// The scan leaves its alignment for another where that matches this many
// bytes more than it: bsdiff's choice.
inline constexpr int64_t kBsdiffSwitchMargin = 8;

// The control entries that turn `index`'s old content into `newContent`
// (shorter than kMaxPatchedBytes), scanned on up to `threads` threads, a
// segment of `segmentBytes` at a time, each going on `overlapBytes` past
// its end, an alignment left for another that matches `switchMargin`
// bytes more.
std::vector<ScannedControl> scanForPatch(const SuffixIndex& index,
                                         std::span<const uint8_t> newContent, unsigned threads,
                                         uint64_t segmentBytes = kScanSegmentBytes,
                                         uint64_t overlapBytes = kScanOverlapBytes,
                                         int64_t switchMargin = kBsdiffSwitchMargin);

// The entries as a patch file holds them.
std::vector<PatchControl> widened(std::span<const ScannedControl> entries);

// The patch file from `index`'s old content to `newContent`, made on up to
// `threads` threads; the index is let go of before the blocks are
// compressed. With `control`, its entries too. False, with `err`, when
// memory runs out or a content is too large.
bool makePatch(SuffixIndex index, std::span<const uint8_t> newContent, unsigned threads,
               std::vector<uint8_t>* patch, std::string* err,
               std::vector<PatchControl>* control = nullptr);

}  // namespace quorvane
