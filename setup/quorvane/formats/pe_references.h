// The references of an x86-64 PE file (a Windows executable or DLL, PE32+):
// in its code, the rel32 branches and RIP-relative operands and the jump
// tables they name; its base relocations (64-bit addresses of the image);
// its exception directory (each function's start, end and unwind data, as
// addresses relative to the image); its COFF symbols' values (offsets
// into their sections). Addresses are the image's relative ones (RVAs);
// every offset and size read is checked against the file, as for ELF
// (elf_references.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "references.h"

namespace quorvane {

// The references of `file`, by their field's offset, no two fields
// overlapping; none where `file` is no x86-64 PE32+ file.
std::vector<Reference> findPeReferences(std::span<const uint8_t> file);

// Whether `file` begins as an x86-64 PE32+ file does.
bool isPeX86_64(std::span<const uint8_t> file);

}  // namespace quorvane
