// The references of an x86-64 PE file, on a small one built here: code,
// base relocations, the exception directory and COFF symbols; and files
// that lie about their own layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "byte_order.h"
#include "pe_references.h"
#include "references.h"

namespace quorvane {
namespace {

// Headers at 0, the section table at 0x188; .text (RVA 0x1000) at 0x240,
// .data (RVA 0x2000) at 0x280, .pdata (RVA 0x3000) at 0x2a0, .reloc (RVA
// 0x4000) at 0x2b0; the COFF symbols at 0x2c0. The image's base is
// 0x140000000.
struct SmallPe {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x2e4, 0);
  static constexpr uint64_t kBase = 0x140000000;

  void put16(uint64_t at, uint16_t v) { bytes[at] = v & 0xff, bytes[at + 1] = v >> 8; }
  void put32(uint64_t at, uint32_t v) { storeLe32(bytes.data() + at, v); }
  void put64(uint64_t at, uint64_t v) { storeLe64(bytes.data() + at, v); }
  void section(int i, uint32_t rva, uint32_t size, uint32_t offset, uint32_t flags) {
    const uint64_t h = 0x188 + 40 * static_cast<uint64_t>(i);
    put32(h + 8, size);
    put32(h + 12, rva);
    put32(h + 16, size);
    put32(h + 20, offset);
    put32(h + 36, flags);
  }

  SmallPe() {
    bytes[0] = 'M', bytes[1] = 'Z';
    put32(0x3c, 0x80);
    std::copy_n("PE\0\0", 4, bytes.begin() + 0x80);
    put16(0x84, 0x8664);
    put16(0x86, 4);      // sections
    put32(0x8c, 0x2c0);  // the symbols
    put32(0x90, 2);      // two, the second an auxiliary record of the first
    put16(0x94, 0xf0);   // the optional header's size
    put16(0x98, 0x20b);  // PE32+
    put64(0x98 + 24, kBase);
    put32(0x98 + 108, 16);
    put32(0x98 + 112 + 8 * 3, 0x3000), put32(0x98 + 116 + 8 * 3, 12);  // exceptions
    put32(0x98 + 112 + 8 * 5, 0x4000), put32(0x98 + 116 + 8 * 5, 12);  // base relocations
    section(0, 0x1000, 0x40, 0x240, 0x60000020);                       // code, executable
    section(1, 0x2000, 0x20, 0x280, 0xc0000040);
    section(2, 0x3000, 0x10, 0x2a0, 0x40000040);
    section(3, 0x4000, 0x10, 0x2b0, 0x42000040);
    std::fill_n(bytes.begin() + 0x240, 0x40, uint8_t{0x90});
    const uint8_t code[] = {0xe8, 0x1b, 0,    0,    0,            // RVA 0x1000: call 0x1020
                            0x48, 0x8d, 0x05, 0xf4, 0x0f, 0, 0};  // 0x1005: lea rax, [0x2000]
    std::copy(std::begin(code), std::end(code), bytes.begin() + 0x240);
    put64(0x288, kBase + 0x1020);  // .data: a pointer to code, relocated
    put32(0x2a0, 0x1000), put32(0x2a4, 0x1040), put32(0x2a8, 0x2010);  // a function's entry
    put32(0x2b0, 0x2000), put32(0x2b4, 12), put16(0x2b8, 0xa008), put16(0x2ba, 0);
    std::copy_n("main\0\0\0\0", 8, bytes.begin() + 0x2c0);
    put32(0x2c8, 0x20);  // main at .text + 0x20
    put16(0x2cc, 1);
    bytes[0x2d1] = 1;  // one auxiliary record, whose bytes are no symbol
    put32(0x2d2 + 8, 0x10);
    put16(0x2d2 + 12, 2);
  }
};

TEST(PeReferences, EveryKindIsFound) {
  const SmallPe pe;
  ASSERT_EQ(executableKind(pe.bytes), ExecutableKind::kPeX86_64);
  const std::vector<Reference> refs = findPeReferences(pe.bytes);
  const struct {
    uint64_t at, target;
    uint8_t width;
    bool relative;
    uint64_t base;
  } want[] = {
      {0x241, 0x260, 4, true, 0x245},  // the call
      {0x248, 0x280, 4, true, 0x24c},  // the lea of .data
      {0x288, 0x260, 8, false, 0},     // the relocated pointer
      {0x2a0, 0x240, 4, false, 0},     // the function's start,
      {0x2a4, 0x27f, 4, false, 0},     // its end (by its last byte),
      {0x2a8, 0x290, 4, false, 0},     // its unwind data
      {0x2c8, 0x260, 4, true, 0x240},  // the symbol, from its section's start
  };
  ASSERT_EQ(refs.size(), std::size(want));
  for (size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "the reference at 0x" << std::hex << want[i].at);
    EXPECT_EQ(refs[i].at(), want[i].at);
    EXPECT_EQ(refs[i].target(), want[i].target);
    EXPECT_EQ(refs[i].width(), want[i].width);
    EXPECT_EQ(refs[i].relative(), want[i].relative);
    if (want[i].relative) {
      EXPECT_EQ(refs[i].base(), want[i].base);
    }
  }
}

TEST(PeReferences, AFileThatLiesAboutItsLayoutGivesWhatItsBytesHold) {
  const struct {
    const char* name;
    void (*spoil)(SmallPe&);
    size_t want;
  } cases[] = {
      {"another machine", [](SmallPe& p) { p.put16(0x84, 0xaa64); }, 0},
      {"PE32, not PE32+", [](SmallPe& p) { p.put16(0x98, 0x10b); }, 0},
      {"the PE header past the end", [](SmallPe& p) { p.put32(0x3c, 0x10000); }, 0},
      {"more sections than the file holds", [](SmallPe& p) { p.put16(0x86, 400); }, 0},
      {"relocations past their section", [](SmallPe& p) { p.put32(0x98 + 116 + 8 * 5, 0x100); }, 6},
      {"a relocation block longer than the directory", [](SmallPe& p) { p.put32(0x2b4, 0x400); },
       6},
      {"more symbols than the file holds", [](SmallPe& p) { p.put32(0x90, 1000); }, 6},
      // Code said to run past the end is scanned to the end, no further.
      {"code running past the end",
       [](SmallPe& p) {
         p.put32(0x188 + 8, 0x4000);
         p.put32(0x188 + 16, 0x4000);
       },
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallPe pe;
    c.spoil(pe);
    EXPECT_EQ(findPeReferences(pe.bytes).size(), c.want);
  }
  for (size_t keep = 0; keep < SmallPe().bytes.size(); keep += 29) {
    std::vector<uint8_t> cut = SmallPe().bytes;
    cut.resize(keep);
    EXPECT_LE(findPeReferences(cut).size(), 7u);
  }
}

}  // namespace
}  // namespace quorvane
