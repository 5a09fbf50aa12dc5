// The references in an ELF file's unwind data (x86-64's and AArch64's), for
// elf_references.cc: .eh_frame_hdr's search table, .eh_frame's records and,
// in C++, the LSDAs of .gcc_except_table that those records name (each
// function's table of call sites, its actions and the types it catches).
// Every offset, length and LEB128 number read is checked against its
// section; a record or table that is not as GCC and Clang write them gives
// no references.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "reference_finding.h"
#include "references.h"

namespace quorvane {

// .eh_frame_hdr's search table (`s`): pairs of 32-bit offsets from the
// section's start, to a function and to its unwind record, each pair known
// by its function (the second reference paired with the first).
void scanSearchTable(std::span<const uint8_t> f, const PlacedSection& s, const AddressMap& map,
                     std::vector<Reference>* out);

// .eh_frame's records (`s`): each FDE's pointer back to its CIE, its code's
// start and, where its CIE says so, its LSDA, whose file offset also goes
// to `lsdas`.
void scanFrames(std::span<const uint8_t> f, const PlacedSection& s, const AddressMap& map,
                std::vector<Reference>* out, std::vector<uint64_t>* lsdas);

// The type tables of the LSDAs at the file offsets `lsdas` that lie in
// `s` (.gcc_except_table): each type a function catches, by a PC-relative
// sdata4 offset to its type's descriptor (or to a pointer to it), in order.
void scanLsdas(std::span<const uint8_t> f, const PlacedSection& s, const AddressMap& map,
               std::vector<uint64_t> lsdas, std::vector<Reference>* out);

}  // namespace quorvane
