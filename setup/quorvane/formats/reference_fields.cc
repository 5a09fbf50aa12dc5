#include "reference_fields.h"

#include "byte_order.h"

namespace quorvane {

namespace {

// Where an AArch64 form's immediate stands in the instruction: `low` bits
// from `lowShift`, and above them `high` bits from `highShift` (ADR's and
// ADRP's immediate is split).
struct Immediate {
  unsigned lowShift, low, highShift, high;
};

Immediate immediateOf(FieldForm form) {
  switch (form) {
    case FieldForm::kBranch26:
      return {0, 26, 0, 0};
    case FieldForm::kBranch19:
      return {5, 19, 0, 0};
    case FieldForm::kBranch14:
      return {5, 14, 0, 0};
    case FieldForm::kAdr:
    case FieldForm::kPage:
      return {29, 2, 5, 19};
    case FieldForm::kPageOffset:
      return {10, 12, 0, 0};
    case FieldForm::kBytes:
      break;
  }
  return {0, 0, 0, 0};
}

uint64_t mask(unsigned bits) {
  return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

uint64_t signExtended(uint64_t value, unsigned bits) {
  if (bits >= 64) return value;
  const uint64_t sign = uint64_t{1} << (bits - 1);
  return ((value & mask(bits)) ^ sign) - sign;
}

}  // namespace

uint64_t fieldChange(const Reference& r, uint64_t was, uint64_t now) {
  const Immediate i = immediateOf(r.form());
  return signExtended(now - was, r.form() == FieldForm::kBytes ? 8u * r.width() : i.low + i.high);
}

uint64_t instructionImmediate(uint32_t word, FieldForm form) {
  const Immediate i = immediateOf(form);
  const uint64_t value =
      (word >> i.lowShift & mask(i.low)) | uint64_t{word >> i.highShift & mask(i.high)} << i.low;
  return form == FieldForm::kPageOffset ? value : signExtended(value, i.low + i.high);
}

uint64_t fieldValue(const uint8_t* p, const Reference& r) {
  if (r.form() == FieldForm::kBytes) return r.width() == 4 ? loadLe32(p) : loadLe64(p);
  return instructionImmediate(loadLe32(p), r.form());
}

void storeFieldValue(uint8_t* p, const Reference& r, uint64_t value) {
  if (r.form() == FieldForm::kBytes) {
    if (r.width() == 4)
      storeLe32(p, static_cast<uint32_t>(value));
    else
      storeLe64(p, value);
    return;
  }
  const Immediate i = immediateOf(r.form());
  uint32_t word = loadLe32(p);
  word &= ~static_cast<uint32_t>(mask(i.low) << i.lowShift | mask(i.high) << i.highShift);
  word |= static_cast<uint32_t>((value & mask(i.low)) << i.lowShift |
                                (value >> i.low & mask(i.high)) << i.highShift);
  storeLe32(p, word);
}

uint64_t labelValue(const Reference& r, uint64_t label) {
  switch (r.form()) {
    case FieldForm::kBranch26:
    case FieldForm::kBranch19:
    case FieldForm::kBranch14:
      return label >> 2;
    case FieldForm::kPage:
      return label >> 12;
    case FieldForm::kPageOffset:
      return (label & 0xfff) / r.scale();
    case FieldForm::kAdr:
    case FieldForm::kBytes:
      break;
  }
  return label;
}

int64_t pagesCrossed(uint64_t place, int64_t move) {
  return static_cast<int64_t>((place & 0xfff) + static_cast<uint64_t>(move)) >> 12;
}

}  // namespace quorvane
