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

// One reference: its field at `at` (a file offset, `width` bytes, little-
// endian, holding its value as `form` says) names `target` (a file offset,
// or past the file's end for an address whose bytes the file does not
// hold, as zero-filled data); a relative one as `target` less its base (a
// file offset too, `baseFromAt` bytes from the field), or the base less
// `target` where it is `negated`, in units of `scale` bytes (an index into
// a table of records of that size, a branch's words); an absolute one as
// the address of `target`. 24 bytes: a large library holds a few million.
struct Reference {
  uint64_t at = 0;
  uint64_t target = 0;
  int32_t baseFromAt = 0;  // for a relative reference
  uint8_t width = 4;       // 4 or 8
  bool relative : 1 = true;
  bool negated : 1 = false;  // a relative reference counted back from its base
  // Matched as the reference just before it (which ends where this one
  // starts) or just after it (which starts at most 8 bytes after this one
  // ends) names: one of a pair that stands for one thing, known by the other
  // (an unwind search table's record of a function and of its unwind data,
  // by the function; a relocation's place, by its symbol or its addend).
  // Only the patch maker's matching reads them.
  bool pairedWithPrevious : 1 = false;
  bool pairedWithNext : 1 = false;
  uint8_t scale = 1;  // for a relative reference, and a page offset
  FieldForm form = FieldForm::kBytes;
  uint64_t base() const { return at + static_cast<uint64_t>(static_cast<int64_t>(baseFromAt)); }
};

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
// no two fields overlapping; none for kNone.
std::vector<Reference> findReferences(std::span<const uint8_t> file, ExecutableKind kind);

}  // namespace quorvane
