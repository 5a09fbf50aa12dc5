// The references of an x86-64 ELF file and their prediction across a
// patch, on a small file built here: every kind the finder knows, the
// places it must not take, and files that lie about their own layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "byte_order.h"
#include "elf_references.h"
#include "moved_references.h"
#include "target_corrections.h"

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
    const uint64_t h = loadLe64(bytes.data() + 40) + 64 * static_cast<uint64_t>(index);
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

// SmallElf and more: an .eh_frame at 0x3c0 (a CIE, then an FDE for the
// code at 0x100), zero-filled .bss at 0x1000, and a load from it at 0x126.
struct RicherElf : SmallElf {
  RicherElf() {
    bytes.resize(0x3f0, 0);
    bytes[60] = 8;
    const char more[] = ".eh_frame\0.bss";  // after the other names, at 0x1a9
    std::copy(std::begin(more), std::end(more), bytes.begin() + 0x1a9);
    section(6, 31, 3, 0, 0x180, 0x38);
    section(5, 41, 1, 0x2, 0x3c0, 0x30);                 // .eh_frame
    section(7, 51, 8, 0x3, 0x1000, 0x100);               // .bss: SHT_NOBITS
    put32(0x3c0, 0x0c);                                  // the CIE: its length, then id 0
    put32(0x3d0, 0x1c);                                  // the FDE's length,
    put32(0x3d4, 0x14);                                  // the distance back to its CIE,
    put32(0x3d8, static_cast<uint32_t>(0x100 - 0x3d8));  // its code's start,
    put32(0x3dc, 0x40);                                  // and length
    const uint8_t load[] = {0x48, 0x8b, 0x05};           // 0x126 mov rax, [rip + 0x1010]
    std::copy(std::begin(load), std::end(load), bytes.begin() + 0x126);
    put32(0x129, 0x1010 - 0x12d);
  }
};

// RicherElf with C++'s unwind records in a longer .eh_frame: a CIE of
// augmentation "zPLR" (a personality routine's pointer, then the LSDA's and
// the code's encodings, both PC-relative sdata4), and an FDE for the code at
// 0x100 whose LSDA lies at 0x150.
struct CxxElf : RicherElf {
  CxxElf() {
    bytes.resize(0x400, 0);
    section(5, 41, 1, 0x2, 0x3c0, 0x40);
    std::fill(bytes.begin() + 0x3c0, bytes.end(), uint8_t{0});
    put32(0x3c0, 0x18);  // the CIE's length, then id 0
    bytes[0x3c8] = 1;    // its version
    const char augmentation[] = "zPLR";
    std::copy(std::begin(augmentation), std::end(augmentation), bytes.begin() + 0x3c9);
    bytes[0x3ce] = 1;     // code alignment,
    bytes[0x3cf] = 0x78;  // data alignment,
    bytes[0x3d0] = 0x10;  // the return address's register
    bytes[0x3d1] = 7;     // the augmentation data's length:
    bytes[0x3d2] = 0x9b;  // the personality's encoding (its pointer in the next 4),
    bytes[0x3d7] = 0x1b;  // the LSDA's
    bytes[0x3d8] = 0x1b;  // and the code's
    put32(0x3dc, 0x14);   // the FDE's length,
    put32(0x3e0, 0x20);   // the distance back to its CIE,
    put32(0x3e4, static_cast<uint32_t>(0x100 - 0x3e4));  // its code's start and length,
    put32(0x3e8, 0x40);
    bytes[0x3ec] = 4;  // its augmentation data's length, and the LSDA
    put32(0x3ed, static_cast<uint32_t>(0x150 - 0x3ed));
  }
};

// RicherElf with its section headers moved to 0x400, with room for three
// more: strings at 0x3f0, a dynamic symbol table at 0x6c0 (three symbols of
// 24 bytes, naming nothing), to which the relocation links, its symbol 1,
// and a GNU hash table at 0x708 whose first bucket names symbol 1.
struct SymbolsElf : RicherElf {
  SymbolsElf() {
    const std::vector<uint8_t> headers(bytes.begin() + 0x1c0, bytes.begin() + 0x1c0 + 8 * 64);
    bytes.resize(0x400);
    bytes.insert(bytes.end(), headers.begin(), headers.end());
    bytes.resize(0x728);
    put64(40, 0x400);
    bytes[60] = 11;
    section(8, 0, 3, 0x2, 0x3f0, 1);             // SHT_STRTAB
    section(9, 0, 11, 0x2, 0x6c0, 72);           // SHT_DYNSYM
    section(10, 0, 0x6ffffff6, 0x2, 0x708, 32);  // SHT_GNU_HASH
    put32(0x400 + 9 * 64 + 40, 8);               // the symbols' strings
    put32(0x400 + 10 * 64 + 40, 9);              // the hash table's symbols
    put32(0x400 + 3 * 64 + 40, 9);               // the relocation's
    put64(0x168, uint64_t{1} << 32 | 6);         // R_X86_64_GLOB_DAT of symbol 1
    put32(0x708, 2);                             // buckets
    put32(0x70c, 1);                             // the first symbol hashed
    put32(0x710, 1);                             // words of the filter
    put32(0x720, 1);                             // the buckets: symbol 1, none
  }
};

struct Want {
  uint64_t at, target, base;
  uint8_t width;
  bool relative;
  bool negated = false;
  bool paired = false;  // with the reference before it
  uint8_t scale = 1;
  bool pairedNext = false;  // with the one after it
};

void expectReferences(const std::vector<Reference>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "the reference at 0x" << std::hex << want[i].at);
    EXPECT_EQ(got[i].at(), want[i].at);
    EXPECT_EQ(got[i].target(), want[i].target);
    EXPECT_EQ(got[i].width(), want[i].width);
    EXPECT_EQ(got[i].relative(), want[i].relative);
    EXPECT_EQ(got[i].negated(), want[i].negated);
    EXPECT_EQ(got[i].pairedWithPrevious(), want[i].paired);
    EXPECT_EQ(got[i].scale(), want[i].scale);
    EXPECT_EQ(got[i].pairedWithNext(), want[i].pairedNext);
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
    {0x144, 0x120, 0x140, 4, true},
    {0x160, 0x178, 0, 8, false, false, false, 1, true},  // the relocation's place, by its addend
    {0x170, 0x120, 0, 8, false},                         // its addend
    {0x178, 0x120, 0, 8, false},                         // and the place's own bytes
};

TEST(References, EveryKindIsFoundAndNothingElse) {
  expectReferences(findElfReferences(SmallElf().bytes), kAll);
}

TEST(References, UnwindRecordsZeroFilledDataAndEveryRelocationsPlace) {
  // Zero-filled data is placed past the file's end by its address; an
  // FDE names its CIE counting back from its own field.
  RicherElf e;
  std::vector<Want> want = kAll;
  want.insert(want.begin() + 4, {0x129, 0x3f0 + 0x1010, 0x12d, 4, true});
  want.push_back({0x3d4, 0x3c0, 0x3d4, 4, true, true});
  want.push_back({0x3d8, 0x100, 0x3d8, 4, true});
  expectReferences(findElfReferences(e.bytes), want);
  // A relocation of another type: its place still, not its addend.
  e.put64(0x168, 6);  // R_X86_64_GLOB_DAT
  want.erase(want.begin() + 8, want.begin() + 10);
  want[7].pairedNext = false;
  expectReferences(findElfReferences(e.bytes), want);
}

TEST(References, AnFdeNamesItsLsdaWhereItsCieSaysHow) {
  const std::vector<Want> unwind = {{0x3e0, 0x3c0, 0x3e0, 4, true, true},
                                    {0x3e4, 0x100, 0x3e4, 4, true},
                                    {0x3ed, 0x150, 0x3ed, 4, true}};
  const struct {
    const char* name;
    void (*change)(CxxElf&);
    size_t want;  // of `unwind`
  } cases[] = {
      {"as GCC writes it", [](CxxElf&) {}, 3},
      {"version 3, whose return register is a LEB128", [](CxxElf& e) { e.bytes[0x3c8] = 3; }, 3},
      {"no personality",
       [](CxxElf& e) { std::copy_n("zLR\0\1\x78\x10\2\x1b\x1b", 10, e.bytes.begin() + 0x3c9); }, 3},
      {"an LSDA's address absolute", [](CxxElf& e) { e.bytes[0x3d7] = 0; }, 2},
      {"the code's address absolute", [](CxxElf& e) { e.bytes[0x3d8] = 3; }, 2},
      {"a letter not known", [](CxxElf& e) { e.bytes[0x3ca] = 'S' + 1; }, 2},
      {"version 4, with address sizes", [](CxxElf& e) { e.bytes[0x3c8] = 4; }, 2},
      {"an FDE without augmentation data", [](CxxElf& e) { e.bytes[0x3ec] = 0; }, 2},
      {"an augmentation that never ends",
       [](CxxElf& e) { std::fill_n(e.bytes.begin() + 0x3c9, 0x13, uint8_t{'z'}); }, 2},
      {"numbers running past the CIE",
       [](CxxElf& e) { std::fill_n(e.bytes.begin() + 0x3ce, 0xe, uint8_t{0x80}); }, 2},
      {"an augmentation data length running past the FDE",
       [](CxxElf& e) { std::fill_n(e.bytes.begin() + 0x3ec, 4, uint8_t{0x80}); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CxxElf e;
    c.change(e);
    std::vector<Reference> refs = findElfReferences(e.bytes);
    std::erase_if(refs, [](const Reference& r) { return r.at() < 0x3c0; });
    expectReferences(refs, std::vector<Want>(unwind.begin(), unwind.begin() + c.want));
  }
}

// CxxElf with its section headers moved to 0x400 and a ninth section,
// `name`, at 0x640 (at most 0x20 bytes); the section names at 0x660, that
// one's last.
struct NineSections : CxxElf {
  NineSections(const char* name, uint64_t size) {
    const std::vector<uint8_t> headers(bytes.begin() + 0x1c0, bytes.begin() + 0x1c0 + 8 * 64);
    const std::vector<uint8_t> names(bytes.begin() + 0x180, bytes.begin() + 0x1b8);
    bytes.resize(0x400);
    bytes.insert(bytes.end(), headers.begin(), headers.end());
    bytes.resize(0x660);
    bytes.insert(bytes.end(), names.begin(), names.end());
    bytes.insert(bytes.end(), name, name + strlen(name) + 1);
    put64(40, 0x400);
    bytes[60] = 9;
    section(6, 31, 3, 0, 0x660, names.size() + strlen(name) + 1);
    section(8, static_cast<uint32_t>(names.size()), 1, 0x2, 0x640, size);
  }
};

// Only the references that lie in [from, to).
std::vector<Reference> within(std::vector<Reference> refs, uint64_t from, uint64_t to) {
  std::erase_if(refs, [&](const Reference& r) { return r.at() < from || r.at() >= to; });
  return refs;
}

TEST(References, ASearchTablesRecordIsPairedWithItsFunction) {
  // Two pairs: the FDE's code and the FDE, then an address no section
  // holds and the FDE again.
  NineSections e(".eh_frame_hdr", 28);
  const uint8_t encodings[] = {1, 0x1b, 0x03, 0x3b};
  std::copy(std::begin(encodings), std::end(encodings), e.bytes.begin() + 0x640);
  e.put32(0x644, static_cast<uint32_t>(0x3c0 - 0x644));  // .eh_frame, from the field
  e.put32(0x648, 2);                                     // the pairs, from the section's start
  e.put32(0x64c, static_cast<uint32_t>(0x100 - 0x640));
  e.put32(0x650, static_cast<uint32_t>(0x3dc - 0x640));
  e.put32(0x654, 0x7fff0000);
  e.put32(0x658, static_cast<uint32_t>(0x3dc - 0x640));
  expectReferences(within(findElfReferences(e.bytes), 0x640, 0x65c),
                   {{0x644, 0x3c0, 0x644, 4, true},
                    {0x64c, 0x100, 0x640, 4, true},
                    {0x650, 0x3dc, 0x640, 4, true, false, true},
                    {0x658, 0x3dc, 0x640, 4, true}});
}

// The FDE's LSDA at 0x640, in a .gcc_except_table: one call site, whose
// action chain has the filters 2 and 1, a record no site uses with the
// filter 3, then the type table, whose three entries name .data, any type
// and .rodata, and which ends at 0x65c.
struct LsdaElf : NineSections {
  LsdaElf() : NineSections(".gcc_except_table", 0x1c) {
    put32(0x3ed, static_cast<uint32_t>(0x640 - 0x3ed));
    const uint8_t lsda[] = {0xff, 0x9b, 0x19,     // no landing pads' start; the types, to 0x65c
                            0x01, 4,              // the call sites, 4 bytes of them
                            0,    5,    0x10, 1,  // one: from 0, 5 bytes, its pad at 0x10
                            2,    0,              // the actions: filter 2, the last,
                            1,    0x7d,           // filter 1, then the one 3 bytes back
                            3,    0,              // filter 3
                            0};
    std::copy(std::begin(lsda), std::end(lsda), bytes.begin() + 0x640);
    put32(0x650, static_cast<uint32_t>(0x178 - 0x650));
    put32(0x658, static_cast<uint32_t>(0x140 - 0x658));
  }
};

TEST(References, AnLsdaNamesTheTypesItCatches) {
  const Want data = {0x650, 0x178, 0x650, 4, true}, rodata = {0x658, 0x140, 0x658, 4, true};
  const struct {
    const char* name;
    void (*change)(LsdaElf&);
    std::vector<Want> want;
  } cases[] = {
      {"as GCC writes it", [](LsdaElf&) {}, {data, rodata}},
      {"a filter past the table", [](LsdaElf& e) { e.bytes[0x64d] = 9; }, {rodata}},
      {"the highest filter 1", [](LsdaElf& e) { e.bytes[0x64d] = e.bytes[0x649] = 0; }, {rodata}},
      {"types in another encoding", [](LsdaElf& e) { e.bytes[0x641] = 0x03; }, {}},
      {"a landing pads' start of its own", [](LsdaElf& e) { e.bytes[0x640] = 0x1b; }, {}},
      {"call sites in another encoding", [](LsdaElf& e) { e.bytes[0x643] = 0x03; }, {}},
      {"types past the table's end", [](LsdaElf& e) { e.bytes[0x642] = 0x1a; }, {}},
      {"call sites past the types' end", [](LsdaElf& e) { e.bytes[0x644] = 0x18; }, {}},
      {"in no table of exceptions", [](LsdaElf& e) { e.bytes[0x660 + 0x38 + 1] = 'h'; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LsdaElf e;
    c.change(e);
    expectReferences(within(findElfReferences(e.bytes), 0x640, 0x660), c.want);
  }
}

TEST(References, ASymbolsNameCountsFromItsTableOfStrings) {
  // The section headers moved to 0x400, with room for two more: the
  // symbols' strings at 0x3f0, and two symbols after the headers.
  RicherElf e;
  const std::vector<uint8_t> headers(e.bytes.begin() + 0x1c0, e.bytes.begin() + 0x1c0 + 8 * 64);
  e.bytes.resize(0x400);
  e.bytes.insert(e.bytes.end(), headers.begin(), headers.end());
  e.bytes.resize(0x400 + 10 * 64 + 2 * 24);
  e.put64(40, 0x400);
  e.bytes[60] = 10;
  const char strings[] = "\0one\0two";
  std::copy(std::begin(strings), std::end(strings), e.bytes.begin() + 0x3f0);
  e.section(8, 0, 3, 0x2, 0x3f0, sizeof strings);  // SHT_STRTAB
  e.section(9, 0, 11, 0x2, 0x680, 48);             // SHT_DYNSYM
  e.put32(0x400 + 9 * 64 + 40, 8);                 // its strings
  e.put32(0x680, 1);                               // "one", at the code's start
  e.put64(0x688, 0x100);
  e.put32(0x698, 5);  // "two", a value no section holds
  e.put64(0x6a0, 0x5000);
  const auto at = [](const std::vector<Reference>& refs, uint64_t field) {
    const auto it = std::find_if(refs.begin(), refs.end(),
                                 [field](const Reference& r) { return r.at() == field; });
    return it == refs.end() ? std::optional<Reference>() : *it;
  };
  std::vector<Reference> refs = findElfReferences(e.bytes);
  ASSERT_TRUE(at(refs, 0x680) && at(refs, 0x688) && at(refs, 0x698));
  EXPECT_TRUE(at(refs, 0x680)->relative() && at(refs, 0x680)->target() == 0x3f1 &&
              at(refs, 0x680)->base() == 0x3f0);
  EXPECT_TRUE(!at(refs, 0x688)->relative() && at(refs, 0x688)->target() == 0x100);
  EXPECT_TRUE(at(refs, 0x698)->target() == 0x3f5 && at(refs, 0x698)->base() == 0x3f0);
  EXPECT_FALSE(at(refs, 0x6a0));
  // A name past the strings, and symbols that link to no strings: no name.
  e.put32(0x698, sizeof strings);
  refs = findElfReferences(e.bytes);
  EXPECT_TRUE(at(refs, 0x680) && !at(refs, 0x698));
  e.put32(0x400 + 9 * 64 + 40, 1);  // .text
  refs = findElfReferences(e.bytes);
  EXPECT_TRUE(!at(refs, 0x680) && at(refs, 0x688));
}

TEST(References, ARelocationsSymbolAndAHashBucketCountRecordsOfTheirTable) {
  const Want place = {0x160, 0x178, 0, 8, false};
  const Want placeBySymbol = {0x160, 0x178, 0, 8, false, false, false, 1, true};
  const Want symbol = {0x16c, 0x6d8, 0x6c0, 4, true, false, false, 24};
  const Want bucket = {0x720, 0x6d8, 0x6c0, 4, true, false, false, 24};
  const struct {
    const char* name;
    void (*change)(SymbolsElf&);
    std::vector<Want> want;
  } cases[] = {
      {"as a linker writes them", [](SymbolsElf&) {}, {placeBySymbol, symbol, bucket}},
      {"symbols past the table's end",
       [](SymbolsElf& e) {
         e.put32(0x16c, 3);
         e.put32(0x724, 3);
       },
       {place, bucket}},
      {"symbol 0, which is none", [](SymbolsElf& e) { e.put32(0x16c, 0); }, {place, bucket}},
      {"tables that link to no symbols",
       [](SymbolsElf& e) {
         e.put32(0x400 + 3 * 64 + 40, 8);
         e.put32(0x400 + 10 * 64 + 40, 11);
       },
       {place}},
      {"more buckets than the table holds",
       [](SymbolsElf& e) { e.put32(0x708, 1000); },
       {placeBySymbol, symbol, bucket}},
      {"a filter past the table",
       [](SymbolsElf& e) { e.put32(0x710, 2); },
       {placeBySymbol, symbol}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SymbolsElf e;
    c.change(e);
    std::vector<Reference> refs = findElfReferences(e.bytes);
    std::erase_if(refs, [](const Reference& r) {
      return !(r.at() >= 0x160 && r.at() < 0x178) && !(r.at() >= 0x708 && r.at() < 0x728);
    });
    expectReferences(refs, c.want);
  }
}

TEST(References, AFileThatLiesAboutItsLayoutGivesWhatItsBytesHold) {
  const struct {
    const char* name;
    void (*spoil)(SmallElf&);
    size_t want;  // references
  } cases[] = {
      {"another machine", [](SmallElf& e) { e.bytes[18] = 40; }, 0},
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
  const TargetMoves moves(moved);
  EXPECT_EQ(moved.shift(0x10f), 0);
  EXPECT_EQ(moved.shift(0x110), 4);
  EXPECT_EQ(moved.shift(old.size()), std::nullopt);

  std::vector<uint8_t> before(0x110), after(static_cast<size_t>(rest));
  predictStretch(old, 0, before.size(), 0, refs, moves, 0, before);
  predictStretch(old, 0x110, after.size(), 4, refs, moves, 0, after);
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
    predictStretch(old, 0x110, after.size(), 4, refs, moves, w,
                   std::span(windows).subspan(w, std::min<size_t>(3, windows.size() - w)));
  EXPECT_EQ(windows, after);
}

TEST(MovedReferences, AnFdeThatMovedFromItsCieAndItsCodeCountsBoth) {
  const std::vector<uint8_t> old = RicherElf().bytes;
  const std::vector<Reference> refs = findElfReferences(old);
  const auto rest = static_cast<int64_t>(old.size()) - 0x3d0;
  const std::vector<PatchControl> control = {{0x3d0, 4, 0}, {rest, 0, 0}};
  const MovedOffsets moved(control, old.size());
  const TargetMoves moves(moved);
  std::vector<uint8_t> fde(static_cast<size_t>(rest));
  predictStretch(old, 0x3d0, fde.size(), 4, refs, moves, 0, fde);
  EXPECT_EQ(loadLe32(fde.data() + 4), 0x14u + 4);
  EXPECT_EQ(static_cast<int32_t>(loadLe32(fde.data() + 8)), 0x100 - 0x3d8 - 4);
}

TEST(MovedReferences, ASymbolsIndexMovesByWholeRecords) {
  // The new release put a symbol before symbol 1, which is now 2: the
  // entries, which copy what lies before symbol 1 and the rest each in
  // place, do not say so; the new file's relocation and bucket do, and the
  // prediction carries the move to the relocation.
  const std::vector<uint8_t> old = SymbolsElf().bytes;
  SymbolsElf now;
  now.put32(0x16c, 2);
  now.put32(0x720, 2);
  const std::vector<Reference> refs = findElfReferences(old),
                               newRefs = findElfReferences(now.bytes);
  const auto rest = static_cast<int64_t>(old.size()) - 0x6d8;
  const std::vector<PatchControl> control = {{0x6d8, 0, 0}, {rest, 0, 0}};
  const MovedOffsets moved(control, old.size());
  const TargetPlaces places(refs, old.size());
  const std::vector<int64_t> corrections =
      correctionsFor(control, old, now.bytes, refs, newRefs, moved, places);
  ASSERT_NE(places.indexOf(0x6d8), TargetPlaces::kNone);
  EXPECT_EQ(corrections[places.indexOf(0x6d8)], 24);
  const TargetMoves moves(moved, places, corrections);
  std::vector<uint8_t> before(0x6d8);
  predictStretch(old, 0, before.size(), 0, refs, moves, 0, before);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), now.bytes.begin()));
}

TEST(MovedReferences, OnlyWhatAStretchHoldsWholeIsRewrittenAndOutsideTheOldIsZero) {
  const std::vector<uint8_t> old = SmallElf().bytes;
  const std::vector<Reference> refs = findElfReferences(old);
  const std::vector<PatchControl> control = {{0x200, 0, 0}};
  const MovedOffsets moved(control, old.size());
  const TargetMoves moves(moved);
  // Ending inside the call's field: the field is left as it is.
  std::vector<uint8_t> cut(0x103);
  predictStretch(old, 0, cut.size(), 0, refs, moves, 0, cut);
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), old.begin()));
  // From before the old content's start: zeros there, then the bytes.
  std::vector<uint8_t> early(16);
  predictStretch(old, -8, early.size(), 0, refs, moves, 0, early);
  EXPECT_EQ(std::vector<uint8_t>(early.begin(), early.begin() + 8), std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(std::equal(early.begin() + 8, early.end(), old.begin()));
  // Past its end: zeros.
  std::vector<uint8_t> late(8, 0xaa);
  predictStretch(old, static_cast<int64_t>(old.size()) + 100, late.size(), 0, refs, moves, 0, late);
  EXPECT_EQ(late, std::vector<uint8_t>(8, 0));
}

}  // namespace
}  // namespace quorvane
