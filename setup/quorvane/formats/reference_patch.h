// A binary patch that carries an executable's references across,
// <R>/<V>/<platform>.qvpatch, beside the BSDIFF40 patch of the same
// releases (bsdiff_patch.h), which readers that know only bspatch use.
//
// The file is a 24-byte header, the corrections to how far the old file's
// reference targets moved (target_corrections.h), then a BSDIFF40 patch
// whose diff bytes add not to the old bytes but to their prediction: each
// stretch the control entries copy, with the old file's references
// (references.h) that lie in it rewritten for where their targets went
// (moved_references.h).
// Header, every word little-endian:
//   0  8  "QVPATCH1"
//   8  1  the executable kind the references were found for: 1, x86-64 ELF;
//         2, x86-64 PE; 3, AArch64 ELF
//   9  1  the body's coder: 1, BSDIFF40 (its three blocks bzip2)
//  10  2  the reference finder's version (kReferenceFinderVersion)
//  12  4  the corrections' length: a bzip2 stream of them, or 0 for none
//  16  8  the old content's length
// A patch of another kind, coder or finder version, or for an old content
// of another length, is refused before a byte is made: a reader applies a
// patch only as it was made. Reading it is as bounded as BSDIFF40's (the old
// content is held whole, as the finder reads it; the corrections, at most
// ten bytes for each of its targets, too).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bsdiff_patch.h"
#include "references.h"

namespace quorvane {

inline constexpr size_t kReferencePatchHeaderSize = 24;

// The references of both contents, by the finder of the old one's kind
// (none of the new one's where it is of another kind).
struct BothReferences {
  ExecutableKind kind = ExecutableKind::kNone;
  std::vector<Reference> old, now;
};
BothReferences findBothReferences(std::span<const uint8_t> old,
                                  std::span<const uint8_t> newContent);

// The patch file from `old` to `newContent` by the control entries
// `control`, compressed on up to `threads` threads, with `refs` those of
// the two; false with `err` where `old` has no references the finder knows
// (there is nothing to carry), or memory runs out.
bool writeReferencePatch(const BothReferences& refs, std::span<const PatchControl> control,
                         std::span<const uint8_t> old, std::span<const uint8_t> newContent,
                         unsigned threads, std::vector<uint8_t>* patch, std::string* err);
// The same, finding the references.
bool writeReferencePatch(std::span<const PatchControl> control, std::span<const uint8_t> old,
                         std::span<const uint8_t> newContent, unsigned threads,
                         std::vector<uint8_t>* patch, std::string* err);

// The new content's length that the header of the BSDIFF40 patch inside
// `patch` declares; false, with `why`, when there is no such header.
bool referencePatchNewSize(const ByteSpan& patch, uint64_t* newSize, std::string* why);

// Applies `patch` to `old`, handing the new content to `sink`, as
// applyPatch() does; what is wrong with the patch, or "".
std::string applyReferencePatch(const ByteSpan& patch, std::span<const uint8_t> old,
                                uint64_t expectedNewSize, const PatchSink& sink,
                                unsigned threads = 1);

}  // namespace quorvane
