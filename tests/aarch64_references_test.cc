// The references of AArch64 code and their prediction across a patch, on
// small files built here: the instructions whose immediates name an
// address, the ADRP pairs the scan must not take, and a release that moved
// its data across a page boundary otherwise than its patch's entries say.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bsdiff_patch.h"
#include "byte_order.h"
#include "elf_references.h"
#include "linked_elf.h"
#include "moved_references.h"
#include "target_corrections.h"

namespace quorvane {
namespace {

// A file with .text at 0x1000 (its addresses its offsets), .data at 0x2000
// with the address 0x12000 (0x1100 bytes), zero-filled .bss at 0x14000 and
// the section names at 0x3200; the section headers at 0x40. With `grown`,
// one more instruction at 0x1100, and .data 0x20 bytes further on.
struct A64Elf {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x3240, 0);
  uint64_t dataShift = 0;

  void put32(uint64_t at, uint32_t v) { storeLe32(bytes.data() + at, v); }
  void put64(uint64_t at, uint64_t v) { storeLe64(bytes.data() + at, v); }
  void section(int index, uint32_t name, uint32_t type, uint64_t flags, uint64_t addr,
               uint64_t offset, uint64_t size) {
    testkit::putSection(bytes, 0x40, index, name, type, flags, addr, offset, size);
  }
  // Where a place of the old file's .data is in this one.
  uint64_t data(uint64_t oldAddr) const { return oldAddr + dataShift; }

  explicit A64Elf(bool grown = false) : dataShift(grown ? 0x20 : 0) {
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(ident), std::end(ident), bytes.begin());
    bytes[18] = 183;  // AArch64
    put64(40, 0x40);
    bytes[58] = 64;
    bytes[60] = 5;
    bytes[62] = 4;
    const char names[] = "\0.text\0.data\0.bss\0.shstrtab";
    std::copy(std::begin(names), std::end(names), bytes.begin() + 0x3200);
    section(1, 1, 1, 0x6, 0x1000, 0x1000, 0x400);
    section(2, 7, 1, 0x3, 0x12000 + dataShift, 0x2000 + dataShift, 0x1100);
    section(3, 13, 8, 0x3, 0x14000, 0x3200, 0x100);
    section(4, 18, 3, 0, 0x3200, 0x3200, sizeof names);
  }
};

// The instructions, as the assembler encodes them.
uint32_t imm19(uint64_t from, uint64_t to) {
  return ((to - from) / 4 & 0x7ffff) << 5;
}
uint32_t bl(uint64_t from, uint64_t to) {
  return 0x94000000 | ((to - from) / 4 & 0x3ffffff);
}
uint32_t b(uint64_t from, uint64_t to) {
  return 0x14000000 | ((to - from) / 4 & 0x3ffffff);
}
uint32_t bne(uint64_t from, uint64_t to) {
  return 0x54000001 | imm19(from, to);
}
uint32_t cbz(uint64_t from, uint64_t to) {
  return 0xb4000000 | imm19(from, to) | 2;
}
uint32_t tbz(uint64_t from, uint64_t to) {
  return 0x36000000 | ((to - from) / 4 & 0x3fff) << 5 | 3 << 19 | 2;
}
uint32_t ldrLiteral(uint64_t from, uint64_t to, unsigned rt) {
  return 0x58000000 | imm19(from, to) | rt;
}
uint32_t adr(uint64_t from, uint64_t to, unsigned rd) {
  const uint64_t d = to - from;
  return static_cast<uint32_t>(0x10000000 | (d & 3) << 29 | (d >> 2 & 0x7ffff) << 5 | rd);
}
uint32_t adrp(uint64_t from, uint64_t to, unsigned rd) {
  const uint64_t pages = ((to & ~uint64_t{0xfff}) - (from & ~uint64_t{0xfff})) >> 12;
  return static_cast<uint32_t>(0x90000000 | (pages & 3) << 29 | (pages >> 2 & 0x7ffff) << 5 | rd);
}
uint32_t add(unsigned rd, unsigned rn, uint64_t to) {
  return static_cast<uint32_t>(0x91000000 | (to & 0xfff) << 10 | rn << 5 | rd);
}
uint32_t ldr64(unsigned rt, unsigned rn, uint64_t to) {
  return static_cast<uint32_t>(0xf9400000 | (to & 0xfff) / 8 << 10 | rn << 5 | rt);
}
uint32_t ldrQ(unsigned rt, unsigned rn, uint64_t to) {
  return static_cast<uint32_t>(0x3dc00000 | (to & 0xfff) / 16 << 10 | rn << 5 | rt);
}
uint32_t str64(unsigned rt, unsigned rn, uint64_t to) {
  return static_cast<uint32_t>(0xf9000000 | (to & 0xfff) / 8 << 10 | rn << 5 | rt);
}
uint32_t movz(unsigned rd) {
  return 0xd2800000 | rd;
}
constexpr uint32_t kRet = 0xd65f03c0, kNop = 0xd503201f;

struct Want {
  uint64_t at, target;
  FieldForm form;
  uint8_t scale;
};

TEST(AArch64References, EachInstructionNamesWhatItsImmediateSays) {
  // The file's length rounded up to a page: where zero-filled data lies.
  constexpr uint64_t kBss = 0x4000 + 0x14000;
  const auto at = [](int word) { return uint64_t{0x1000} + 4 * static_cast<uint64_t>(word); };
  const struct {
    const char* name;
    std::vector<uint32_t> code;  // from 0x1000
    std::vector<Want> want;
  } cases[] = {
      {"branches to code, forward and back",
       {bl(at(0), 0x1200), b(at(1), 0x1000), bne(at(2), 0x1300), cbz(at(3), 0x1004),
        tbz(at(4), 0x1040)},
       {{at(0), 0x1200, FieldForm::kBranch26, 4},
        {at(1), 0x1000, FieldForm::kBranch26, 4},
        {at(2), 0x1300, FieldForm::kBranch19, 4},
        {at(3), 0x1004, FieldForm::kBranch19, 4},
        {at(4), 0x1040, FieldForm::kBranch14, 4}}},
      {"a branch to data or out of the file is none",
       {bl(at(0), 0x12000), b(at(1), 0x9000000)},
       {}},
      {"a literal load and an address, of data",
       {ldrLiteral(at(0), 0x12108, 5), adr(at(1), 0x12013, 6)},
       {{at(0), 0x2108, FieldForm::kBranch19, 4}, {at(1), 0x2013, FieldForm::kAdr, 1}}},
      {"ADRP completed by ADD, an 8-byte load, a 16-byte load, a store",
       {adrp(at(0), 0x12ff0, 1), add(2, 1, 0x12ff0), ldr64(3, 1, 0x12fe8), ldrQ(4, 1, 0x12fc0),
        str64(5, 1, 0x12008)},
       {{at(0), 0x2ff0, FieldForm::kPage, 1},
        {at(1), 0x2ff0, FieldForm::kPageOffset, 1},
        {at(2), 0x2fe8, FieldForm::kPageOffset, 8},
        {at(3), 0x2fc0, FieldForm::kPageOffset, 16},
        {at(4), 0x2008, FieldForm::kPageOffset, 8}}},
      {"ADRP of zero-filled data, past the file's end by its address",
       {adrp(at(0), 0x14010, 7), add(7, 7, 0x14010)},
       {{at(0), kBss + 0x10, FieldForm::kPage, 1},
        {at(1), kBss + 0x10, FieldForm::kPageOffset, 1}}},
      {"a callee-saved register kept across a call, and its base kept by a store",
       {adrp(at(0), 0x12010, 19), str64(19, 0, 0x12000), bl(at(2), 0x1000), add(0, 19, 0x12010)},
       {{at(0), 0x2010, FieldForm::kPage, 1},
        {at(2), 0x1000, FieldForm::kBranch26, 4},
        {at(3), 0x2010, FieldForm::kPageOffset, 1}}},
      // Not completed: an ADRP names its page's start.
      {"a register a call may change",
       {adrp(at(0), 0x12010, 1), bl(at(1), 0x1000), add(1, 1, 0x12010)},
       {{at(0), 0x2000, FieldForm::kPage, 1}, {at(1), 0x1000, FieldForm::kBranch26, 4}}},
      {"a register written in between",
       {adrp(at(0), 0x12010, 1), movz(1), add(1, 1, 0x12010)},
       {{at(0), 0x2000, FieldForm::kPage, 1}}},
      {"another register's base",
       {adrp(at(0), 0x12010, 1), add(2, 3, 0x12010), kRet},
       {{at(0), 0x2000, FieldForm::kPage, 1}}},
      {"after a return",
       {adrp(at(0), 0x12010, 1), kRet, add(1, 1, 0x12010)},
       {{at(0), 0x2000, FieldForm::kPage, 1}}},
      {"an ADD that writes the register ends the pair",
       {adrp(at(0), 0x12010, 1), add(1, 1, 0x12010), ldr64(2, 1, 0x12018)},
       {{at(0), 0x2010, FieldForm::kPage, 1}, {at(1), 0x2010, FieldForm::kPageOffset, 1}}},
      {"a page offset naming no section",
       {adrp(at(0), 0x13100, 1), add(1, 1, 0x13100)},
       {{at(0), 0x3000, FieldForm::kPage, 1}}},
      {"a page that no section holds", {adrp(at(0), 0x15000, 1), kRet}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    A64Elf e;
    for (size_t w = 0; w < c.code.size(); ++w) e.put32(at(static_cast<int>(w)), c.code[w]);
    const std::vector<Reference> got = findElfReferences(e.bytes);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].at(), c.want[i].at);
      EXPECT_EQ(got[i].target(), c.want[i].target);
      EXPECT_EQ(got[i].form(), c.want[i].form);
      EXPECT_EQ(got[i].scale(), c.want[i].scale);
      EXPECT_EQ(got[i].width(), 4);
      EXPECT_EQ(got[i].relative(), c.want[i].form != FieldForm::kPageOffset);
      if (got[i].relative()) {
        EXPECT_EQ(got[i].base(), got[i].at());
      }
    }
  }
  // Reach: an ADRP completed 64 instructions on is taken, 65 on not (nor
  // its page alone, so far back).
  for (const int gap : {64, 65}) {
    A64Elf e;
    e.put32(at(0), adrp(at(0), 0x12010, 1));
    for (int w = 1; w < gap; ++w) e.put32(at(w), kNop);
    e.put32(at(gap), add(1, 1, 0x12010));
    EXPECT_EQ(findElfReferences(e.bytes).size(), gap == 64 ? 2u : 0u) << gap;
  }
}

// The code of A64Elf(grown): loads and addresses of data near a page's end,
// which the grown file's data moves past it, calls and a branch across the
// new instruction at 0x1100.
void writeCode(A64Elf* e, bool grown) {
  const uint64_t in = grown ? 4 : 0;  // how far what follows 0x1100 moved
  const auto put = [e](uint64_t at, uint32_t w) { e->put32(at, w); };
  put(0x1000, adrp(0x1000, e->data(0x12fe8), 1));
  put(0x1004, ldr64(2, 1, e->data(0x12fe8)));
  put(0x1008, bl(0x1008, 0x1200 + in));
  put(0x100c, adrp(0x100c, e->data(0x12010), 3));
  put(0x1010, add(3, 3, e->data(0x12010)));
  if (grown) put(0x1100, kNop);
  put(0x1100 + in, b(0x1100 + in, 0x1000));
  put(0x1200 + in, adrp(0x1200 + in, e->data(0x12fe8), 4));
  put(0x1204 + in, add(4, 4, e->data(0x12fe8)));
  put(0x1208 + in, ldrLiteral(0x1208 + in, e->data(0x12100), 5));
  put(0x120c + in, kRet);
}

TEST(AArch64References, ARelinkedReleaseIsPredictedWhereItsDataCrossedAPage) {
  A64Elf old, now(true);
  writeCode(&old, false);
  writeCode(&now, true);
  // The entries say that what follows 0x1100 moved by 4, the data too; it
  // moved by 0x20. Each pair tells where its target went, in the page its
  // ADRP names and at the place in it its offset names.
  const auto rest = static_cast<int64_t>(old.bytes.size()) - 0x1100;
  const std::vector<PatchControl> control = {{0x1100, 4, 0}, {rest, 0, 0}};
  const std::vector<Reference> refs = findElfReferences(old.bytes),
                               newRefs = findElfReferences(now.bytes);
  const MovedOffsets moved(control, old.bytes.size());
  const TargetPlaces places(refs, old.bytes.size());
  const std::vector<int64_t> corrections =
      correctionsFor(control, old.bytes, now.bytes, refs, newRefs, moved, places);
  for (const uint64_t target : {0x2fe8, 0x2010, 0x2100}) {
    ASSERT_NE(places.indexOf(target), TargetPlaces::kNone);
    EXPECT_EQ(corrections[places.indexOf(target)], 0x1c) << std::hex << target;
  }
  const TargetMoves moves(moved, places, corrections);
  std::vector<uint8_t> before(0x1100), after(0x300);
  predictStretch(old.bytes, 0, before.size(), 0, refs, moves, 0, before);
  predictStretch(old.bytes, 0x1100, after.size(), 4, refs, moves, 0, after);
  EXPECT_TRUE(std::equal(before.begin() + 0x1000, before.end(), now.bytes.begin() + 0x1000));
  EXPECT_TRUE(std::equal(after.begin(), after.end(), now.bytes.begin() + 0x1104));
  // Without the corrections, the loads name the old data's places.
  const TargetMoves guesses(moved);
  predictStretch(old.bytes, 0, before.size(), 0, refs, guesses, 0, before);
  EXPECT_NE(loadLe32(before.data() + 0x1004), loadLe32(now.bytes.data() + 0x1004));
}

}  // namespace
}  // namespace quorvane
