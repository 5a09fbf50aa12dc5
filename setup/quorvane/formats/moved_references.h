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

#include <bit>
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
  struct Span {
    uint64_t start = 0, end = 0;
    int64_t shift = 0;
  };

 public:
  MovedOffsets(std::span<const PatchControl> control, uint64_t oldSize);
  // How far the old offset `at` moved, where a copied stretch holds it.
  std::optional<int64_t> shift(uint64_t at) const;
  // Where none does (the bytes there changed): how far the stretch after
  // it moved, else the one before; none where nothing is copied.
  std::optional<int64_t> nearestShift(uint64_t at) const;
  uint64_t oldSize() const { return oldSize_; }

  // nearestShift() for offsets asked in ascending order, each lookup going
  // on from where the one before it ended.
  class Walk {
   public:
    explicit Walk(const MovedOffsets& moved) : spans_(moved.spans_) {}
    std::optional<int64_t> nearestShift(uint64_t at);

   private:
    std::span<const Span> spans_;
    size_t after_ = 0;  // the first span that starts past the last offset asked
  };

 private:
  std::vector<Span> spans_;
  uint64_t oldSize_ = 0;
};

// The distinct targets of a file's references, in order, each with its
// number: those inside the old content as a bit each (with the count of
// those before every 512), the few past it (zero-filled data) listed.
class TargetPlaces {
 public:
  static constexpr size_t kNone = SIZE_MAX;
  TargetPlaces(std::span<const Reference> refs, uint64_t oldSize);
  size_t size() const { return count_; }
  // The number of `place` among them, or kNone.
  size_t indexOf(uint64_t place) const;
  // Them all, in order.
  std::vector<uint64_t> list() const;
  // `each(place)` for each of them, in order.
  template <typename Each>
  void forEach(const Each& each) const {
    for (size_t w = 0; w < bits_.size(); ++w)
      for (uint64_t b = bits_[w]; b != 0; b &= b - 1)
        each(64 * w + static_cast<uint64_t>(std::countr_zero(b)));
    for (const uint64_t p : beyond_) each(p);
  }

 private:
  uint64_t oldSize_ = 0;
  std::vector<uint64_t> bits_;
  std::vector<uint32_t> before_;  // for every 8 words of bits
  std::vector<uint64_t> beyond_;
  size_t count_ = 0;
};

// How far each reference's target moved: where the old offset went
// (MovedOffsets::nearestShift), a guess right for most targets, plus a
// correction a patch may send for it (target_corrections.h).
class TargetMoves {
 public:
  // With `corrections`, one for each of `places` or none: all zero.
  // `moved` and `places` must outlive this.
  TargetMoves(const MovedOffsets& moved, const TargetPlaces& places,
              std::span<const int64_t> corrections = {});
  // Guesses alone, for every place.
  explicit TargetMoves(const MovedOffsets& moved) : moved_(&moved) {}
  // Place `k`'s move corrected by `correction`.
  void correct(size_t k, int64_t correction);
  // How far the target `place` moved; none where nothing is copied, or a
  // place's corrected move does not fit 32 bits.
  std::optional<int64_t> target(uint64_t place) const;
  // How far a base at `place` moved, never corrected.
  std::optional<int64_t> base(uint64_t place) const { return moved_->nearestShift(place); }

 private:
  static constexpr int32_t kUnknown = INT32_MIN;
  const MovedOffsets* moved_;
  const TargetPlaces* places_ = nullptr;
  // Each place's, corrected; kUnknown where none, or where it is more than
  // 32 bits hold (a content of 2 GiB or more, which no patch is made for).
  std::vector<int32_t> moves_;
};

// A copied stretch: its old offsets inside the old content, and how far
// they moved.
struct Stretch {
  uint64_t from = 0, to = 0;
  int64_t shift = 0;
  bool holds(uint64_t at) const { return at >= from && at < to; }
};

// How far the target of `r`, copied in `s`, moved: with the stretch where
// it lies inside it, else as `moves` says; none where that is unknown.
std::optional<int64_t> targetMove(const Reference& r, const Stretch& s, const TargetMoves& moves);

// How far the base of the relative reference `r`, copied in `s`, moved: a
// branch's base is the end of its own field (an AArch64 instruction's, the
// instruction), which moves with the stretch; none where that is unknown.
std::optional<int64_t> baseMove(const Reference& r, const Stretch& s, const TargetMoves& moves);

// How much the value of `r`, copied in `s`, changes when its target moved
// by `targetMove`: that, less how far its base moved for a relative one, or
// the other way round where it is negated, in its units (the quotient
// rounded toward zero); for an ADRP, the pages its target's page moved less
// those its own page moved, and for a page offset, how its target's place
// in its page moved; none where the base's move is unknown.
std::optional<int64_t> valueMove(const Reference& r, const Stretch& s, int64_t targetMove,
                                 const TargetMoves& moves);

// The stretch of `length` bytes of the old content from `stretchAt` (which
// may lie outside it: bytes there count as 0, as a patch's differences add
// to none), copied to `shift` bytes further on in the new content, with
// each of `refs` whose field lies wholly inside it rewritten: its value
// moved by valueMove(). `out` receives the stretch's bytes from `window` on; what
// a stretch predicts does not depend on how it is cut into windows.
void predictStretch(std::span<const uint8_t> old, int64_t stretchAt, uint64_t length, int64_t shift,
                    std::span<const Reference> refs, const TargetMoves& moves, uint64_t window,
                    std::span<uint8_t> out);

}  // namespace quorvane
