// The references an x86-64 ELF file holds: the places where its bytes name
// an address of the file itself, relative to where they stand (a call's or
// a jump's rel32, a RIP-relative operand, an unwind table's offsets) or
// absolute (a relocation's address and addend, a symbol's value). When a
// release moves code and data, each of these changes although nothing it
// means changed; a patch that knows where they are can carry them across.
//
// Finding them is the file's own business: the code is scanned for the
// instructions' byte patterns, not disassembled, and the tables are read
// from the section headers. The result depends on the bytes alone, the
// same on every host, and names the finder's version: a patch made with
// one finder is applied with that one only. Every offset and size read is
// checked against the file: a file that is no x86-64 ELF, or a crafted one,
// gives fewer references or none, never a read outside it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorvane {

// The finder's version: a patch names it, and is applied by the same one.
inline constexpr uint16_t kElfReferenceFinderVersion = 1;

// One reference: its field at `at` (a file offset, `width` bytes, little-
// endian) names `target` (a file offset); a relative one as `target` less
// its base (a file offset too, `baseFromAt` bytes from the field), an
// absolute one as the address of `target`. 24 bytes: a large library holds
// a few hundred thousand.
struct ElfReference {
  uint64_t at = 0;
  uint64_t target = 0;
  int32_t baseFromAt = 0;  // for a relative reference
  uint8_t width = 4;       // 4 or 8
  bool relative = true;
  uint64_t base() const { return at + static_cast<uint64_t>(static_cast<int64_t>(baseFromAt)); }
};

// The references of `file`, by their field's offset, no two fields
// overlapping; none where `file` is no little-endian x86-64 ELF64 file.
std::vector<ElfReference> findElfReferences(std::span<const uint8_t> file);

}  // namespace quorvane
