// The corrections a patch sends for how far its old file's reference
// targets moved (TargetMoves, moved_references.h). The control entries'
// guess is wrong for every reference to a target whose own bytes changed,
// or whose section the new file places at another distance from its
// address; the maker sees the truth in the new file and sends the
// difference, one small number for each target, most of them 0.
//
// Coded, they are one for each of the old file's targets (TargetPlaces,
// moved_references.h), in order, each a signed number zigzag-coded (0, -1, 1, -2, ... as
// 0, 1, 2, 3, ...) as a little-endian base-128 varint: seven bits a byte,
// the top bit set on all but the last, at most ten bytes. None at all
// stands for all 0.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "bsdiff_patch.h"
#include "moved_references.h"
#include "references.h"

namespace quorvane {

// The corrections, one for each of `places`, from `old` to `newContent` by
// `control` (whose stretches `moved` holds): wherever a stretch copies one
// of `refs` to where the new file's references `newRefs` hold one of the
// same shape, the new value tells how far its target moved; of the moves a
// place is told, the most common (of two as common, the smaller) less the
// guess, and 0 for a place none tells.
std::vector<int64_t> correctionsFor(std::span<const PatchControl> control,
                                    std::span<const uint8_t> old,
                                    std::span<const uint8_t> newContent,
                                    std::span<const Reference> refs,
                                    std::span<const Reference> newRefs, const MovedOffsets& moved,
                                    const TargetPlaces& places);

// The corrections coded; empty where all are 0.
std::vector<uint8_t> encodeCorrections(std::span<const int64_t> corrections);

// `count` corrections read back from `coded` (empty: all 0), each handed
// to `each` with its number as it is read, not kept; what is wrong with
// them (too few numbers, too many, one that runs past ten bytes), or "".
std::string decodeCorrections(std::span<const uint8_t> coded, size_t count,
                              const std::function<void(size_t, int64_t)>& each);

}  // namespace quorvane
