#include "aarch64_code.h"

#include <array>

#include "byte_order.h"
#include "reference_fields.h"

namespace quorvane {

namespace {

constexpr unsigned kLinkRegister = 30, kZeroRegister = 31, kLastCallerSaved = 18;

// An ADRP whose register still holds its page.
struct Page {
  uint64_t at = 0;    // the ADRP's file offset
  uint64_t addr = 0;  // the page's address
  uint64_t word = 0;  // the ADRP's number among the section's words
  bool live = false;
  bool taken = false;  // its reference added
};

Reference instructionReference(uint64_t at, uint64_t target, FieldForm form, uint8_t scale,
                               bool relative = true) {
  Reference r{at, target, 0, 4, relative};
  r.setScale(scale);
  r.setForm(form);
  return r;
}

// The reference of the ADRP `page` added before those of the instructions
// after it (at most kPageOffsetReach of them).
void addPage(std::vector<Reference>* out, const Page& page, uint64_t target) {
  auto it = out->end();
  while (it != out->begin() && (it - 1)->at() > page.at) --it;
  out->insert(it, instructionReference(page.at, target, FieldForm::kPage, 1));
}

// The scan's state: each register's page, and what it adds to.
struct Scan {
  const PlacedSection& s;
  const AddressMap& map;
  std::vector<Reference>* out;
  std::array<Page, 32> pages{};
  uint64_t now = 0;  // the word being read

  // An ADRP that nothing completed names its page's start.
  void release(Page& page) {
    if (page.live && !page.taken && now - page.word <= kPageOffsetReach)
      if (const std::optional<uint64_t> target = map.offsetOf(page.addr))
        addPage(out, page, *target);
    page.live = false;
  }
  void forget(unsigned from, unsigned to) {
    for (unsigned r = from; r <= to; ++r) release(pages[r]);
  }
  // A call may change every register the callee need not keep; after a
  // branch away, what follows is reached from elsewhere.
  void forgetAfterBranch(bool call) {
    if (call) {
      forget(0, kLastCallerSaved);
      forget(kLinkRegister, kLinkRegister);
    } else {
      forget(0, kZeroRegister);
    }
  }

  // The reference of the branch or literal `w` at `i`, its immediate in
  // words (ADR's in bytes) from the instruction, to code alone where `code`.
  void relative(uint64_t i, uint32_t w, FieldForm form, bool code) {
    const uint8_t scale = form == FieldForm::kAdr ? 1 : 4;
    const uint64_t addr = s.addr + i + instructionImmediate(w, form) * scale;
    // Most branches stay in the section: no lookup for those.
    if (code && addr - s.addr < s.size)
      out->push_back(instructionReference(s.offset + i, s.offset + (addr - s.addr), form, scale));
    else if (const std::optional<uint64_t> target = map.offsetOf(addr, code))
      out->push_back(instructionReference(s.offset + i, *target, form, scale));
  }

  // The instruction at `i` (word `word`) that adds `offset` to register
  // `base`, writing register `written` (none for a store).
  void complete(uint64_t i, uint64_t word, unsigned base, uint64_t offset, uint8_t scale,
                unsigned written) {
    Page& page = pages[base];
    if (page.live && word - page.word <= kPageOffsetReach) {
      if (const std::optional<uint64_t> target = map.offsetOf(page.addr + offset * scale)) {
        if (!page.taken) addPage(out, page, *target);
        page.taken = true;
        out->push_back(
            instructionReference(s.offset + i, *target, FieldForm::kPageOffset, scale, false));
      }
    }
    if (written < kZeroRegister) forget(written, written);
  }

  void word(uint64_t i, uint32_t w) {
    const uint64_t n = i / 4;
    now = n;
    const unsigned low = w & 31, rn = w >> 5 & 31;
    if ((w & 0x7c000000) == 0x14000000) {  // B, BL
      relative(i, w, FieldForm::kBranch26, true);
      if (w >> 31 != 0) forgetAfterBranch(true);
    } else if ((w & 0xff000010) == 0x54000000 || (w & 0x7e000000) == 0x34000000) {
      relative(i, w, FieldForm::kBranch19, true);
    } else if ((w & 0x7e000000) == 0x36000000) {  // TBZ, TBNZ
      relative(i, w, FieldForm::kBranch14, true);
    } else if ((w & 0x3b000000) == 0x18000000) {  // LDR (literal)
      relative(i, w, FieldForm::kBranch19, false);
      if ((w >> 26 & 1) == 0) forget(low, low);
    } else if ((w & 0x9f000000) == 0x10000000) {  // ADR
      relative(i, w, FieldForm::kAdr, false);
      forget(low, low);
    } else if ((w & 0x9f000000) == 0x90000000) {  // ADRP
      const uint64_t pages21 = instructionImmediate(w, FieldForm::kPage);
      if (low < kZeroRegister) {
        release(pages[low]);
        pages[low] = {s.offset + i, ((s.addr + i) & ~uint64_t{0xfff}) + pages21 * 4096, n, true};
      }
    } else if ((w & 0xffc00000) == 0x91000000) {  // ADD Xd, Xn, #imm12
      complete(i, n, rn, instructionImmediate(w, FieldForm::kPageOffset), 1, low);
    } else if ((w & 0x3b000000) == 0x39000000) {  // LDR, STR (unsigned offset)
      const unsigned size = w >> 30, vector = w >> 26 & 1, opc = w >> 22 & 3;
      const auto scale = static_cast<uint8_t>(vector != 0 && opc >= 2 ? 16 : 1u << size);
      const bool store = opc == 0 || (vector != 0 && opc == 2);
      complete(i, n, rn, instructionImmediate(w, FieldForm::kPageOffset), scale,
               store || vector != 0 ? kZeroRegister : low);
    } else if ((w & 0xff9ffc1f) == 0xd61f0000) {  // BR, BLR, RET
      forgetAfterBranch((w >> 21 & 3) == 1);
    } else {
      // Most instructions name the register they write in their low bits;
      // a load of a pair, the second at bits 10-14.
      forget(low, low);
      if ((w & 0x3a400000) == 0x28400000) forget(w >> 10 & 31, w >> 10 & 31);
    }
  }
};

}  // namespace

void scanAArch64Code(std::span<const uint8_t> f, const PlacedSection& s, const AddressMap& map,
                     std::vector<Reference>* out) {
  Scan scan{s, map, out};
  const uint8_t* p = f.data() + s.offset;
  for (uint64_t i = 0; i + 4 <= s.size; i += 4) scan.word(i, loadLe32(p + i));
  scan.forget(0, kZeroRegister);
}

}  // namespace quorvane
