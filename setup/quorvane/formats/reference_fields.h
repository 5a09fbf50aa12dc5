// How a reference's value is read from its field and written back
// (FieldForm, references.h): the field's bytes whole, or the immediate of
// an AArch64 instruction, whose other bits stay as they are.
#pragma once

#include <cstdint>

#include "references.h"

namespace quorvane {

// The value the field of `r` at `p` holds: its bytes', or the immediate,
// sign-extended.
uint64_t fieldValue(const uint8_t* p, const Reference& r);

// The immediate of the AArch64 instruction `word` as `form` lays it out,
// sign-extended (a page offset's, which counts up from its page's start,
// as it is).
uint64_t instructionImmediate(uint32_t word, FieldForm form);

// `value` written into the field of `r` at `p`: as many low bytes as it
// has, or as many low bits as the immediate has.
void storeFieldValue(uint8_t* p, const Reference& r, uint64_t value);

// How the value of the field of `r` changed from `was` to `now`: the
// difference as many bits as the value has, sign-extended (a 4-byte
// field's targets lie within 2 GiB, a branch's within its reach).
uint64_t fieldChange(const Reference& r, uint64_t was, uint64_t now);

// The value that names the place `label` absolutely, in the units of the
// field of `r` (a branch's words, an ADRP's pages, a page offset's units):
// what the maker's matching writes into the field in place of `r`'s own.
uint64_t labelValue(const Reference& r, uint64_t label);

// How many 4 KiB pages the page of `place` moves when the place moves by
// `move` bytes (the floor of its offset in its page, plus `move`, over
// 4096); modulo 2^64 for a move no file has.
int64_t pagesCrossed(uint64_t place, int64_t move);

}  // namespace quorvane
