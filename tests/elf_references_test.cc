// The references of an x86-64 ELF file and their prediction across a
// patch, on a small file built here: every kind the finder knows, the
// places it must not take, and files that lie about their own layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "byte_order.h"
#include "elf_references.h"
#include "moved_references.h"

namespace quorvane {
namespace {

// A file whose addresses are its offsets: .text at 0x100, .rodata at 0x140
// (a jump table), .rela.dyn at 0x160 (one relative relocation), .data at
// 0x178, the section names at 0x180, the section headers at 0x1c0.
struct SmallElf {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x1c0 + 7 * 64, 0);

  void put32(uint64_t at, uint32_t v) { storeLe32(bytes.data() + at, v); }
  void put64(uint64_t at, uint64_t v) { storeLe64(bytes.data() + at, v); }
  void section(int index, uint32_t name, uint32_t type, uint64_t flags, uint64_t at,
               uint64_t size) {
    const uint64_t h = 0x1c0 + 64 * static_cast<uint64_t>(index);
    put32(h, name);
    put32(h + 4, type);
    put64(h + 8, flags);
    put64(h + 16, at);  // the address
    put64(h + 24, at);  // the offset
    put64(h + 32, size);
  }

  SmallElf() {
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(ident), std::end(ident), bytes.begin());
    bytes[18] = 62;  // x86-64
    put64(40, 0x1c0);
    bytes[58] = 64;
    bytes[60] = 7;
    bytes[62] = 6;  // the names' section
    std::fill(bytes.begin() + 0x100, bytes.begin() + 0x140, uint8_t{0x90});
    const uint8_t code[] = {0xe8, 0x1b, 0,    0,    0,        // 0x100 call 0x120
                            0x48, 0x8d, 0x05, 0x34, 0, 0, 0,  // 0x105 lea rax, [rip + 0x140]
                            0xe8, 0xef, 0x4e, 0,    0,        // 0x10c call 0x5000: no code there
                            0xc7, 0x05, 0x5d, 0,    0, 0,  // 0x111 mov dword [rip + 0x178], imm32
                            0x44, 0x33, 0x22, 0x11};
    std::copy(std::begin(code), std::end(code), bytes.begin() + 0x100);
    const uint8_t branch[] = {0x0f, 0x84, 0xda, 0xff, 0xff, 0xff};  // 0x120 je 0x100
    std::copy(std::begin(branch), std::end(branch), bytes.begin() + 0x120);
    bytes[0x13d] = 0xe8;                         // a call whose field would run past .text
    put32(0x140, static_cast<uint32_t>(-0x40));  // the jump table: 0x100, 0x120, then none
    put32(0x144, static_cast<uint32_t>(-0x20));
    put32(0x148, 0x7fffffff);
    put64(0x160, 0x178);  // R_X86_64_RELATIVE at 0x178, addend 0x120
    put64(0x168, 8);
    put64(0x170, 0x120);
    put64(0x178, 0x120);  // the place holds its addend
    const char names[] = "\0.text\0.rodata\0.rela.dyn\0.data\0.shstrtab";
    std::copy(std::begin(names), std::end(names), bytes.begin() + 0x180);
    section(1, 1, 1, 0x6, 0x100, 0x40);   // .text: alloc, exec
    section(2, 7, 1, 0x2, 0x140, 0x20);   // .rodata
    section(3, 15, 4, 0x2, 0x160, 0x18);  // .rela.dyn
    section(4, 25, 1, 0x3, 0x178, 0x8);   // .data
    section(6, 31, 3, 0, 0x180, sizeof names);
  }
};

struct Want {
  uint64_t at, target, base;
  uint8_t width;
  bool relative;
};

void expectReferences(const std::vector<Reference>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "the reference at 0x" << std::hex << want[i].at);
    EXPECT_EQ(got[i].at, want[i].at);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].width, want[i].width);
    EXPECT_EQ(got[i].relative, want[i].relative);
    if (want[i].relative) {
      EXPECT_EQ(got[i].base(), want[i].base);
    }
  }
}

const std::vector<Want> kAll = {
    {0x101, 0x120, 0x105, 4, true},  // call
    {0x108, 0x140, 0x10c, 4, true},  // lea of the table
    {0x113, 0x178, 0x11b, 4, true},  // mov to data: the operand counts from the immediate's end
    {0x122, 0x100, 0x126, 4, true},  // je
    {0x140, 0x100, 0x140, 4, true},  // the table's entries, from its start
    {0x144, 0x120, 0x140, 4, true}, {0x160, 0x178, 0, 8, false},  // the relocation's place
    {0x170, 0x120, 0, 8, false},                                  // its addend
    {0x178, 0x120, 0, 8, false},                                  // and the place's own bytes
};

TEST(References, EveryKindIsFoundAndNothingElse) {
  expectReferences(findElfReferences(SmallElf().bytes), kAll);
}

TEST(References, AFileThatLiesAboutItsLayoutGivesWhatItsBytesHold) {
  const struct {
    const char* name;
    void (*spoil)(SmallElf&);
    size_t want;  // references
  } cases[] = {
      {"another machine", [](SmallElf& e) { e.bytes[18] = 183; }, 0},
      {"big-endian", [](SmallElf& e) { e.bytes[5] = 2; }, 0},
      {"section headers past the end", [](SmallElf& e) { e.put64(40, 0x1c1); }, 0},
      {"more section headers than the file holds", [](SmallElf& e) { e.bytes[60] = 8; }, 0},
      {"headers of another size", [](SmallElf& e) { e.bytes[58] = 56; }, 0},
      // A section that runs past the end is none: without .text, the
      // relocation's place alone remains (its addend names no code now).
      {"code running past the end", [](SmallElf& e) { e.put64(0x1c0 + 64 + 32, 0x10000); }, 1},
      {"code whose end overflows",
       [](SmallElf& e) { e.put64(0x1c0 + 64 + 32, ~uint64_t{0} - 0x80); }, 1},
      {"a relocation section cut short", [](SmallElf& e) { e.put64(0x1c0 + 3 * 64 + 32, 0x17); },
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallElf e;
    c.spoil(e);
    EXPECT_EQ(findElfReferences(e.bytes).size(), c.want);
  }
  for (size_t keep = 0; keep < SmallElf().bytes.size(); keep += 37) {
    std::vector<uint8_t> cut = SmallElf().bytes;
    cut.resize(keep);
    EXPECT_LE(findElfReferences(cut).size(), kAll.size());
  }
}

// The new release inserts four bytes at 0x110: what lies after moves by 4.
TEST(MovedReferences, EachCopiedReferenceIsRewrittenForWhereItsTargetWent) {
  const std::vector<uint8_t> old = SmallElf().bytes;
  const std::vector<Reference> refs = findElfReferences(old);
  const auto rest = static_cast<int64_t>(old.size()) - 0x110;
  const std::vector<PatchControl> control = {{0x110, 4, 0}, {rest, 0, 0}};
  const MovedOffsets moved(control, old.size());
  EXPECT_EQ(moved.shift(0x10f), 0);
  EXPECT_EQ(moved.shift(0x110), 4);
  EXPECT_EQ(moved.shift(old.size()), std::nullopt);

  std::vector<uint8_t> before(0x110), after(static_cast<size_t>(rest));
  predictStretch(old, 0, before.size(), 0, refs, moved, 0, before);
  predictStretch(old, 0x110, after.size(), 4, refs, moved, 0, after);
  const auto at32 = [](const std::vector<uint8_t>& b, uint64_t at) {
    return static_cast<int32_t>(loadLe32(b.data() + at));
  };
  EXPECT_EQ(at32(before, 0x101), 0x1b + 4);  // the call's target moved, the call did not
  EXPECT_EQ(at32(before, 0x108), 0x34 + 4);
  EXPECT_TRUE(std::equal(before.begin() + 0x10c, before.end(), old.begin() + 0x10c));  // none
  EXPECT_EQ(at32(after, 0x113 - 0x110), 0x5d);       // both moved by 4
  EXPECT_EQ(at32(after, 0x122 - 0x110), -0x26 - 4);  // the branch moved, its target did not
  EXPECT_EQ(at32(after, 0x140 - 0x110), -0x40 - 4);  // the table moved, the code it names not
  EXPECT_EQ(at32(after, 0x144 - 0x110), -0x20);
  EXPECT_EQ(loadLe64(after.data() + 0x160 - 0x110), 0x178u + 4);
  EXPECT_EQ(loadLe64(after.data() + 0x170 - 0x110), 0x120u + 4);
  EXPECT_EQ(loadLe64(after.data() + 0x178 - 0x110), 0x120u + 4);
  for (size_t i = 0x180 - 0x110; i < after.size(); ++i) ASSERT_EQ(after[i], old[0x110 + i]);
  // Cut into windows of three bytes, which split fields: the same bytes.
  std::vector<uint8_t> windows(after.size());
  for (size_t w = 0; w < windows.size(); w += 3)
    predictStretch(old, 0x110, after.size(), 4, refs, moved, w,
                   std::span(windows).subspan(w, std::min<size_t>(3, windows.size() - w)));
  EXPECT_EQ(windows, after);
}

TEST(MovedReferences, OnlyWhatAStretchHoldsWholeIsRewrittenAndOutsideTheOldIsZero) {
  const std::vector<uint8_t> old = SmallElf().bytes;
  const std::vector<Reference> refs = findElfReferences(old);
  const std::vector<PatchControl> control = {{0x200, 0, 0}};
  const MovedOffsets moved(control, old.size());
  // Ending inside the call's field: the field is left as it is.
  std::vector<uint8_t> cut(0x103);
  predictStretch(old, 0, cut.size(), 0, refs, moved, 0, cut);
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), old.begin()));
  // From before the old content's start: zeros there, then the bytes.
  std::vector<uint8_t> early(16);
  predictStretch(old, -8, early.size(), 0, refs, moved, 0, early);
  EXPECT_EQ(std::vector<uint8_t>(early.begin(), early.begin() + 8), std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(std::equal(early.begin() + 8, early.end(), old.begin()));
  // Past its end: zeros.
  std::vector<uint8_t> late(8, 0xaa);
  predictStretch(old, static_cast<int64_t>(old.size()) + 100, late.size(), 0, refs, moved, 0, late);
  EXPECT_EQ(late, std::vector<uint8_t>(8, 0));
}

}  // namespace
}  // namespace quorvane
