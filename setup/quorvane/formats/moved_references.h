// Carrying references across a patch. A patch's control entries say which
// stretches of the old content are copied (with differences) to which
// places of the new; where an old file's references (references.h) lie
// in such a stretch, and what they name moved too, the new file most likely
// holds them rewritten for where their targets went. Both the maker and the
// applier predict each copied stretch so, from the old content and the
// entries alone, and the patch's differences are taken against that
// prediction instead of the old bytes: a release that moved its code and
// data then differs from it in few bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bsdiff_patch.h"
#include "references.h"

namespace quorvane {

// Where old offsets went in the new content: the copied stretches made
// disjoint by their old offsets (of two that overlap, the one that starts
// first, then the one the entries name first, keeps the overlap).
class MovedOffsets {
 public:
  MovedOffsets(std::span<const PatchControl> control, uint64_t oldSize);
  // How far the old offset `at` moved, where a copied stretch holds it.
  std::optional<int64_t> shift(uint64_t at) const;
  // Where none does (the bytes there changed): how far the stretch after
  // it moved, else the one before; none where nothing is copied.
  std::optional<int64_t> nearestShift(uint64_t at) const;

 private:
  struct Span {
    uint64_t start = 0, end = 0;
    int64_t shift = 0;
  };
  std::vector<Span> spans_;
};

// The stretch of `length` bytes of the old content from `stretchAt` (which
// may lie outside it: bytes there count as 0, as a patch's differences add
// to none), copied to `shift` bytes further on in the new content, with
// each of `refs` whose field lies wholly inside it rewritten: its value
// moved by how far its target moved, less how far its base moved for a
// relative one. `out` receives the stretch's bytes from `window` on; what
// a stretch predicts does not depend on how it is cut into windows.
void predictStretch(std::span<const uint8_t> old, int64_t stretchAt, uint64_t length, int64_t shift,
                    std::span<const Reference> refs, const MovedOffsets& moved, uint64_t window,
                    std::span<uint8_t> out);

}  // namespace quorvane
