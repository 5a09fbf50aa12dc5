// The references an x86-64 or AArch64 ELF file holds: the places where its
// bytes name an address of the file itself, relative to where they stand (a
// call's or a jump's displacement, a RIP-relative operand, an ADRP's page,
// an unwind table's offsets) or absolute (a relocation's address and
// addend, a symbol's value). When a release moves code and data, each of
// these changes although nothing it means changed; a patch that knows where
// they are can carry them across.
//
// Finding them is the file's own business: the code is scanned for the
// instructions' byte patterns, not disassembled, and the tables are read
// from the section headers. The result depends on the bytes alone, the
// same on every host, and names the finder's version: a patch made with
// one finder is applied with that one only. Every offset and size read is
// checked against the file: a file that is neither, or a crafted one,
// gives fewer references or none, never a read outside it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "references.h"

namespace quorvane {

// Whether `file` begins as a little-endian x86-64, or AArch64, ELF64 file
// does.
bool isElfX86_64(std::span<const uint8_t> file);
bool isElfAArch64(std::span<const uint8_t> file);

// The references of `file`, by their field's offset, no two fields
// overlapping; none where `file` is neither.
std::vector<Reference> findElfReferences(std::span<const uint8_t> file);

}  // namespace quorvane
