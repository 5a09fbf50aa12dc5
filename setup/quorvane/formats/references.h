// The references an executable holds: the places where its bytes name an
// address of the file itself, relative to where they stand or absolute.
// When a release moves code and data, each of these changes although
// nothing it means changed; a patch that knows where they are can carry
// them across (moved_references.h). Each executable kind has its finder
// (elf_references.h, pe_references.h); this is what they give.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorvane {

// The finder's version: a patch names it, and is applied by the same one.
inline constexpr uint16_t kReferenceFinderVersion = 3;

// How a reference's value stands in its field: the field's bytes whole,
// little-endian, or the immediate of the AArch64 instruction that is the
// field (4 bytes, little-endian), a signed count of the units it names.
// Three bits of a Reference.
enum class FieldForm : uint8_t {
  kBytes = 0,
  kBranch26 = 1,  // B, BL: bits 0-25, in words
  kBranch19 = 2,  // B.cond, CBZ, CBNZ, LDR (literal): bits 5-23, in words
  kBranch14 = 3,  // TBZ, TBNZ: bits 5-18, in words
  kAdr = 4,       // ADR: bits 5-23 above bits 29-30, in bytes
  // ADRP: as ADR, in 4 KiB pages from the instruction's own page; a
  // target's place in its page is its file offset's, as an ELF file's
  // segments lie at offsets that agree with their addresses to a page.
  kPage = 5,
  // ADD (immediate), LDR and STR (unsigned offset), after an ADRP: bits
  // 10-21, the target's place in its 4 KiB page in units of `scale` bytes
  // (an absolute reference).
  kPageOffset = 6,
};

// How many instructions after its ADRP a page offset may stand.
inline constexpr uint64_t kPageOffsetReach = 64;

// A reference's field and target lie below this offset (1 TiB): as far
// as a Reference holds.
inline constexpr uint64_t kMostReferencePlace = uint64_t{1} << 40;

// Whether a reference from `at` to `target` can be held: both below
// kMostReferencePlace.
inline bool fitsReference(uint64_t at, uint64_t target) {
  return at < kMostReferencePlace && target < kMostReferencePlace;
}

// One reference: its field at `at()` (a file offset, `width()` bytes,
// little-endian, holding its value as `form()` says) names `target()` (a
// file offset, or past the file's end for an address whose bytes the file
// does not hold, as zero-filled data); a relative one as the target less
// its base (a file offset too, `baseFromAt()` bytes from the field), or
// the base less the target where it is `negated()`, in units of `scale()`
// bytes (an index into a table of records of that size, a branch's
// words); an absolute one as the address of the target.
//
// 16 bytes, as a large library holds a few million: the field and the
// target each lie below kMostReferencePlace, which a finder keeps to.
class Reference {
 public:
  Reference() = default;
  Reference(uint64_t at, uint64_t target, int32_t baseFromAt, uint8_t width, bool relative,
            bool negated = false)
      : word_((at & kPlaceBits) | uint64_t{1} << kScaleShift | (width == 8 ? kWidth8 : 0) |
              (relative ? kRelative : 0) | (negated ? kNegated : 0)),
        baseFromAt_(baseFromAt) {
    setTarget(target);
  }

  uint64_t at() const { return word_ & kPlaceBits; }
  uint64_t target() const { return targetLow_ | (word_ >> kTargetHighShift & 0xff) << 32; }
  int32_t baseFromAt() const { return baseFromAt_; }
  uint64_t base() const { return at() + static_cast<uint64_t>(static_cast<int64_t>(baseFromAt_)); }
  uint8_t width() const { return has(kWidth8) ? 8 : 4; }  // 4 or 8
  bool relative() const { return has(kRelative); }
  bool negated() const { return has(kNegated); }  // counted back from its base
  uint8_t scale() const { return static_cast<uint8_t>(word_ >> kScaleShift); }  // 1 but where told
  FieldForm form() const { return static_cast<FieldForm>(word_ >> kFormShift); }
  // Matched as the reference just before it (which ends where this one
  // starts) or just after it (which starts at most 8 bytes after this one
  // ends) names: one of a pair that stands for one thing, known by the other
  // (an unwind search table's record of a function and of its unwind data,
  // by the function; a relocation's place, by its symbol or its addend).
  // Only the patch maker's matching reads them.
  bool pairedWithPrevious() const { return has(kPairedWithPrevious); }
  bool pairedWithNext() const { return has(kPairedWithNext); }

  void setTarget(uint64_t target) {
    targetLow_ = static_cast<uint32_t>(target);
    word_ = (word_ & ~(uint64_t{0xff} << kTargetHighShift)) | (target >> 32 & 0xff)
                                                                  << kTargetHighShift;
  }
  void setWidth(uint8_t width) { set(kWidth8, width == 8); }
  void setScale(uint8_t scale) {
    word_ = (word_ & ~(uint64_t{0xff} << kScaleShift)) | uint64_t{scale} << kScaleShift;
  }
  void setForm(FieldForm form) {
    word_ = (word_ & ~(uint64_t{7} << kFormShift)) | (uint64_t{static_cast<uint8_t>(form)} & 7)
                                                         << kFormShift;
  }
  void setPairedWithPrevious(bool paired) { set(kPairedWithPrevious, paired); }
  void setPairedWithNext(bool paired) { set(kPairedWithNext, paired); }

 private:
  // The word: bits 0-39 the field's offset, 40-47 the target's bits 32-39,
  // 48-55 the scale, 56-60 the flags, 61-63 the form.
  static constexpr uint64_t kPlaceBits = kMostReferencePlace - 1;
  static constexpr unsigned kTargetHighShift = 40, kScaleShift = 48, kFormShift = 61;
  static constexpr uint64_t kWidth8 = uint64_t{1} << 56, kRelative = uint64_t{1} << 57,
                            kNegated = uint64_t{1} << 58, kPairedWithPrevious = uint64_t{1} << 59,
                            kPairedWithNext = uint64_t{1} << 60;
  bool has(uint64_t flag) const { return (word_ & flag) != 0; }
  void set(uint64_t flag, bool on) { word_ = on ? word_ | flag : word_ & ~flag; }

  uint64_t word_ = uint64_t{1} << kScaleShift | kRelative;  // 4 bytes wide, a scale of 1
  uint32_t targetLow_ = 0;
  int32_t baseFromAt_ = 0;
};
static_assert(sizeof(Reference) == 16);

// The executable kinds whose references a finder knows.
enum class ExecutableKind : uint8_t {
  kNone = 0,
  kElfX86_64 = 1,
  kPeX86_64 = 2,
  kElfAArch64 = 3,
};

// The kind of `file`, told from its headers.
ExecutableKind executableKind(std::span<const uint8_t> file);

// The references of `file` by the finder of `kind`, by their field's offset,
// no two fields overlapping; none for kNone, nor for a file of
// kMostReferencePlace bytes or more.
std::vector<Reference> findReferences(std::span<const uint8_t> file, ExecutableKind kind);

}  // namespace quorvane
