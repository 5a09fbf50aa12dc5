// What the reference finders of ELF and PE files share for x86-64 code:
// the scan of code for rel32 branches and RIP-relative operands, and the
// jump tables those operands name. For elf_references.cc and
// pe_references.cc alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "reference_finding.h"
#include "references.h"

namespace quorvane {

// The code of the executable section `s` scanned for rel32 branches (E8,
// E9, 0F 80-8F) to code and RIP-relative operands to any placed address,
// left to right, a field never overlapping the one before; the targets of
// the operands that name data, as the places where jump tables may start.
void scanX86_64Code(std::span<const uint8_t> f, const PlacedSection& s, const AddressMap& map,
                    std::vector<Reference>* out, std::vector<uint64_t>* dataTargets);

// The jump tables that start at `starts` (file offsets): 32-bit entries,
// each the distance from the table's start to a place in the code, read
// until one is not (or the next table starts).
void scanJumpTables(std::span<const uint8_t> f, const AddressMap& map, std::vector<uint64_t> starts,
                    std::vector<Reference>* out);

}  // namespace quorvane
