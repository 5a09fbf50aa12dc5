// The scan of AArch64 code for the instructions whose immediate names an
// address: for elf_references.cc alone.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "reference_finding.h"
#include "references.h"

namespace quorvane {

// The code of the executable section `s` scanned, word by aligned word,
// for branches (B, BL, B.cond, CBZ, CBNZ, TBZ, TBNZ) to code, ADR and LDR
// (literal) to any placed address, and ADRP with the ADD (immediate) or
// LDR/STR (unsigned offset) that completes its address: one whose base is
// the ADRP's register, within the next 64 instructions and before another
// one writes that register (or a call may: the registers a callee need not
// keep), none after a return or a branch to a register's address. The
// ADRP names the address its first such instruction completes; one that
// none completes (the code joins another path that uses its register),
// its page's start, where a section holds that and the register's page is
// given up within those 64 instructions.
void scanAArch64Code(std::span<const uint8_t> f, const PlacedSection& s, const AddressMap& map,
                     std::vector<Reference>* out);

}  // namespace quorvane
