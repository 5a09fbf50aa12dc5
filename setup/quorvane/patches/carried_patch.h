// Making the patch that carries an executable's references across
// (reference_patch.h).
//
// Matched byte for byte, the old and new contents part wherever a reference
// changed: a call across code that grew, a pointer to data that moved.
// The matches of the BSDIFF40 patch tell where most targets went; each
// reference of the old content is then read as the place its target went
// to, each of the new one as its target, and the contents matched again in
// that light (for a small old content, again from those matches while
// the patch gets smaller): a stretch whose references name the same
// things matches whole, and the prediction carries them across.
// Deterministic on every host: the same patch from the same contents and
// entries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bsdiff_patch.h"
#include "reference_patch.h"

namespace quorvane {

// The entries that match `old` to `newContent` with each reference of
// `refs` read as where its target lies in the new content: for the old
// one's, as the BSDIFF40 patch's entries `control` moved it (corrected as
// target_corrections.h does). False, with `err`, when memory runs out.
bool labelledMatches(const BothReferences& refs, std::span<const PatchControl> control,
                     std::span<const uint8_t> old, std::span<const uint8_t> newContent,
                     unsigned threads, std::vector<PatchControl>* matches, std::string* err);

// The patch from `old` to `newContent`, whose BSDIFF40 patch has the
// entries `control`, made on up to `threads` threads; for an old content
// of less than 6 MiB, the smallest of up to three rounds of matching, each
// from the entries of the one before. False, with `err`,
// where `old` has no references the finder knows, or memory runs out.
bool makeCarriedPatch(std::span<const PatchControl> control, std::span<const uint8_t> old,
                      std::span<const uint8_t> newContent, unsigned threads,
                      std::vector<uint8_t>* patch, std::string* err);

// The same from the references `refs` of both contents, with the entries
// the patch's body has in `matches`.
bool makeCarriedPatch(const BothReferences& refs, std::span<const PatchControl> control,
                      std::span<const uint8_t> old, std::span<const uint8_t> newContent,
                      unsigned threads, std::vector<PatchControl>* matches,
                      std::vector<uint8_t>* patch, std::string* err);

}  // namespace quorvane
