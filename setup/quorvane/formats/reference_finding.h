// What the reference finders of every executable kind share: the
// sections as addresses and file offsets, the references added, and put in
// order. For the finders (elf_references.cc, pe_references.cc and the code
// scans they call) alone.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "references.h"

namespace quorvane {

// A section of the program as it is loaded: where it lies in the file and
// at which address (an ELF address, a PE image's relative address).
struct PlacedSection {
  uint64_t addr = 0, offset = 0, size = 0;
  bool code = false;
  bool bytes = true;  // false for zero-filled data, placed past the file's end
};

// Addresses and file offsets of the placed sections.
class AddressMap {
 public:
  explicit AddressMap(std::vector<PlacedSection> sections);
  // The file offset of `addr`, where a section holds it; with `code`, an
  // executable one alone.
  std::optional<uint64_t> offsetOf(uint64_t addr, bool code = false) const;
  // The section that holds `addr`, if any.
  const PlacedSection* sectionOf(uint64_t addr) const;
  // The section whose bytes hold the file offset `at`, if any.
  const PlacedSection* holding(uint64_t at) const;

 private:
  std::vector<PlacedSection> byAddr_, byOffset_;
};

// A relative reference from the field at `at` to `target`, counted from
// `base` (none where the base lies too far from the field to be kept), or
// back from it where `negated`, in units of `scale` bytes; and an absolute
// one of `width` bytes. None where the field or the target lies past what
// a reference holds (fitsReference).
void addRelative(std::vector<Reference>* out, uint64_t at, uint64_t target, uint64_t base,
                 bool negated = false, uint8_t scale = 1);
void addAbsolute(std::vector<Reference>* out, uint64_t at, uint64_t target, uint8_t width = 8);

// By field, the first of any two that overlap kept (of two at one field,
// the one of the fewer bytes, then the lower target).
void sortAndDropOverlaps(std::vector<Reference>* refs);

}  // namespace quorvane
