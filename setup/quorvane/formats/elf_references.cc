#include "elf_references.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "byte_order.h"
#include "x86_64_code.h"

namespace quorvane {

namespace {

constexpr uint16_t kMachineX86_64 = 62;
constexpr uint32_t kSectionProgbits = 1, kSectionSymtab = 2, kSectionStrtab = 3, kSectionRela = 4,
                   kSectionDynsym = 11;
constexpr uint64_t kFlagAlloc = 0x2, kFlagExec = 0x4, kFlagTls = 0x400;
constexpr uint32_t kRelocRelative = 8, kRelocIrelative = 37;
// Zero-filled data is placed past the file's end by its address, where
// both stay far from overflowing.
constexpr uint64_t kZeroFilledLimit = uint64_t{1} << 48;
constexpr size_t kSectionHeaderBytes = 64, kRelaBytes = 24, kSymbolBytes = 24;

struct Section {
  uint32_t name = 0;  // its offset in the section names' table
  uint32_t type = 0;
  uint64_t flags = 0, addr = 0, offset = 0, size = 0;
  uint32_t link = 0;                         // the section it names (a symbol table's strings)
  std::string_view title;                    // its name, where the table holds one
  bool inFile() const { return type != 8; }  // SHT_NOBITS holds no bytes
};

// Each section's name from the table of names (section `names`), where
// it holds a terminated one.
void nameSections(std::span<const uint8_t> f, size_t names, std::vector<Section>* sections) {
  if (names >= sections->size()) return;
  const Section table = (*sections)[names];
  if (!table.inFile() || table.type != kSectionStrtab) return;
  const std::string_view text(reinterpret_cast<const char*>(f.data() + table.offset), table.size);
  for (Section& s : *sections) {
    if (s.name >= text.size()) continue;
    const size_t end = text.find('\0', s.name);
    if (end != std::string_view::npos) s.title = text.substr(s.name, end - s.name);
  }
}

// The sections whose bytes lie inside the file (any other as an empty one,
// so that indices keep their meaning), or none where the file is
// no little-endian x86-64 ELF64 file with section headers that fit it.
std::vector<Section> readSections(std::span<const uint8_t> f) {
  if (!isElfX86_64(f)) return {};
  const uint64_t shoff = loadLe64(f.data() + 40);
  const uint64_t entsize = f[58] | f[59] << 8, count = f[60] | f[61] << 8;
  if (entsize != kSectionHeaderBytes || shoff > f.size() ||
      count > (f.size() - shoff) / kSectionHeaderBytes)
    return {};
  std::vector<Section> out;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* h = f.data() + shoff + i * kSectionHeaderBytes;
    Section s{loadLe32(h),      loadLe32(h + 4),  loadLe64(h + 8),  loadLe64(h + 16),
              loadLe64(h + 24), loadLe64(h + 32), loadLe32(h + 40), {}};
    if (s.inFile() && (s.offset > f.size() || s.size > f.size() - s.offset)) s = Section{};
    out.push_back(s);
  }
  nameSections(f, f[62] | f[63] << 8, &out);
  return out;
}

// The allocated sections, placed: those that hold bytes where they lie in
// the file, zero-filled ones (but thread-local ones, whose addresses are
// a template's) at the file's length plus their address.
AddressMap placedSections(const std::vector<Section>& sections, uint64_t fileSize) {
  std::vector<PlacedSection> placed;
  for (const Section& s : sections) {
    if ((s.flags & kFlagAlloc) == 0) continue;
    if (s.inFile())
      placed.push_back({s.addr, s.offset, s.size, (s.flags & kFlagExec) != 0});
    else if ((s.flags & kFlagTls) == 0 && s.addr < kZeroFilledLimit && s.size < kZeroFilledLimit)
      placed.push_back({s.addr, fileSize + s.addr, s.size, false, false});
  }
  return AddressMap(std::move(placed));
}

// The unsigned LEB128 number at `*at` of `bytes`, `*at` moved past it;
// none where it runs past them or past ten bytes.
std::optional<uint64_t> readUleb(std::span<const uint8_t> bytes, uint64_t* at) {
  uint64_t value = 0;
  for (unsigned shift = 0; shift < 70 && *at < bytes.size(); shift += 7) {
    const uint8_t b = bytes[(*at)++];
    if (shift < 64) value |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// Whether the FDEs of the CIE record at `cie` of `frames` (an .eh_frame)
// start their augmentation data with a PC-relative sdata4 pointer to their
// LSDA, after their code's start and length in that encoding: its
// augmentation is "z" with an "L" and an "R" of it, and every letter is
// known.
bool pointsToLsda(std::span<const uint8_t> frames, uint64_t cie) {
  constexpr uint8_t kPcrelSdata4 = 0x1b;
  if (cie + 9 > frames.size() || loadLe32(frames.data() + cie + 4) != 0) return false;
  const uint8_t version = frames[cie + 8];
  uint64_t at = cie + 9;
  const uint64_t augmentation = at;
  while (at < frames.size() && frames[at] != 0) ++at;
  if (at >= frames.size() || frames[augmentation] != 'z' || version == 4) return false;
  ++at;
  if (!readUleb(frames, &at) || !readUleb(frames, &at)) return false;  // the alignments
  if (version == 1 ? at++ >= frames.size() : !readUleb(frames, &at)) return false;
  if (!readUleb(frames, &at)) return false;  // the augmentation data's length
  uint8_t lsda = 0, code = 0;
  for (uint64_t c = augmentation + 1; frames[c] != 0; ++c) {
    if (at >= frames.size()) return false;
    const uint8_t encoding = frames[at++];
    if (frames[c] == 'L')
      lsda = encoding;
    else if (frames[c] == 'R')
      code = encoding;
    else if (frames[c] == 'P' && (encoding == kPcrelSdata4 || encoding == (0x80 | kPcrelSdata4)))
      at += 4;  // the personality routine's pointer
    else
      return false;
  }
  return lsda == kPcrelSdata4 && code == kPcrelSdata4;
}

// The 32-bit offset at `field` of the section `s`, counted from `base`
// (both from the section's start): a reference where it lands in the file
// (in code where `code`).
void addOffsetFrom(std::span<const uint8_t> f, const Section& s, const AddressMap& map,
                   uint64_t field, uint64_t base, bool code, std::vector<Reference>* out) {
  const auto rel = static_cast<int32_t>(loadLe32(f.data() + s.offset + field));
  const std::optional<uint64_t> target =
      map.offsetOf(s.addr + base + static_cast<uint64_t>(static_cast<int64_t>(rel)), code);
  if (target) addRelative(out, s.offset + field, *target, s.offset + base);
}

// .eh_frame_hdr's search table: pairs of 32-bit offsets from the section's
// start, to a function and to its unwind record, each pair known by its
// function.
void scanSearchTable(std::span<const uint8_t> f, const Section& s, const AddressMap& map,
                     std::vector<Reference>* out) {
  const uint8_t* p = f.data() + s.offset;
  if (s.size < 12 || p[0] != 1 || p[3] != 0x3b) return;          // datarel sdata4 table
  if (p[1] == 0x1b) addOffsetFrom(f, s, map, 4, 4, false, out);  // pcrel sdata4 .eh_frame
  const uint64_t count = loadLe32(p + 8);
  for (uint64_t e = 0; e < count && 12 + 8 * e + 8 <= s.size; ++e) {
    const size_t had = out->size();
    addOffsetFrom(f, s, map, 12 + 8 * e, 0, true, out);
    addOffsetFrom(f, s, map, 16 + 8 * e, 0, false, out);
    if (out->size() == had + 2) out->back().pairedWithPrevious = true;
  }
}

// .eh_frame's records, of a 32-bit length each: an FDE (a non-zero CIE
// pointer, the distance back from its own field to its CIE's record) names
// its code's start by a PC-relative sdata4 (GCC's and Clang's way), then,
// after the code's length, its augmentation data's length and, in C++, its
// LSDA, where its CIE says so.
void scanFrames(std::span<const uint8_t> f, const Section& s, const AddressMap& map,
                std::vector<Reference>* out) {
  const std::span<const uint8_t> frames = f.subspan(s.offset, s.size);
  uint64_t cieAt = UINT64_MAX;
  bool lsda = false;
  for (uint64_t at = 0; at + 12 <= s.size;) {
    const uint64_t length = loadLe32(frames.data() + at);
    if (length == 0 || length == 0xffffffff || length > s.size - at - 4) return;
    const uint64_t cie = loadLe32(frames.data() + at + 4);
    const bool knownCie = cie != 0 && cie <= at + 4;
    if (knownCie)
      addRelative(out, s.offset + at + 4, s.offset + at + 4 - cie, s.offset + at + 4, true);
    if (cie != 0) addOffsetFrom(f, s, map, at + 8, at + 8, true, out);
    if (knownCie) {
      if (at + 4 - cie != cieAt) {
        cieAt = at + 4 - cie;
        const uint64_t end = std::min(s.size, cieAt + 4 + loadLe32(frames.data() + cieAt));
        lsda = pointsToLsda(frames.first(static_cast<size_t>(end)), cieAt);
      }
      uint64_t field = at + 16;
      const std::optional<uint64_t> data = lsda ? readUleb(frames, &field) : std::nullopt;
      if (data && *data >= 4 && field + 4 <= at + 4 + length)
        addOffsetFrom(f, s, map, field, field, false, out);
    }
    at += 4 + length;
  }
}

// A RELA section's relocations: every one's place, an address; a relative
// one's addend, an address too, and the place's own bytes where they hold
// the addend.
void scanRelocations(std::span<const uint8_t> f, const Section& s, const AddressMap& map,
                     std::vector<Reference>* out) {
  // The places' own bytes go after the table's: each list in order.
  std::vector<Reference> places;
  for (uint64_t e = 0; e + kRelaBytes <= s.size; e += kRelaBytes) {
    const uint64_t at = s.offset + e;
    const uint64_t place = loadLe64(f.data() + at), addend = loadLe64(f.data() + at + 16);
    const std::optional<uint64_t> placeAt = map.offsetOf(place);
    if (placeAt) addAbsolute(out, at, *placeAt);
    const auto type = static_cast<uint32_t>(loadLe64(f.data() + at + 8));
    if (type != kRelocRelative && type != kRelocIrelative) continue;
    const std::optional<uint64_t> target = map.offsetOf(addend);
    if (target) addAbsolute(out, at + 16, *target);
    if (placeAt && target && *placeAt + 8 <= f.size() && loadLe64(f.data() + *placeAt) == addend)
      addAbsolute(&places, *placeAt, *target);
  }
  out->insert(out->end(), places.begin(), places.end());
}

// A symbol table's names, each an offset into its table of strings
// (`strings`, where it has one), and its values that are addresses of the
// file.
void scanSymbols(std::span<const uint8_t> f, const Section& s, const Section* strings,
                 const AddressMap& map, std::vector<Reference>* out) {
  for (uint64_t e = 0; e + kSymbolBytes <= s.size; e += kSymbolBytes) {
    const uint64_t at = s.offset + e;
    if (const uint32_t name = loadLe32(f.data() + at);
        strings != nullptr && name != 0 && name < strings->size)
      addRelative(out, at, strings->offset + name, strings->offset);
    if (const std::optional<uint64_t> target = map.offsetOf(loadLe64(f.data() + at + 8)))
      addAbsolute(out, at + 8, *target);
  }
}

// The table of strings section `s` links to, where it is one that lies in
// the file.
const Section* linkedStrings(const std::vector<Section>& sections, const Section& s) {
  if (s.link >= sections.size()) return nullptr;
  const Section& t = sections[s.link];
  return t.type == kSectionStrtab && t.inFile() && t.size > 0 ? &t : nullptr;
}

}  // namespace

bool isElfX86_64(std::span<const uint8_t> f) {
  return f.size() >= 64 && f[0] == 0x7f && f[1] == 'E' && f[2] == 'L' && f[3] == 'F' && f[4] == 2 &&
         f[5] == 1 && (f[18] | f[19] << 8) == kMachineX86_64;
}

std::vector<Reference> findElfReferences(std::span<const uint8_t> file) {
  const std::vector<Section> sections = readSections(file);
  const AddressMap map = placedSections(sections, file.size());
  std::vector<Reference> refs;
  // More than code and its tables hold (a 4.7 MB library, one for every 22
  // bytes): the pages never written are never taken, and the vector is not
  // copied as it grows.
  refs.reserve(file.size() / 8);
  std::vector<uint64_t> dataTargets;
  for (const Section& s : sections) {
    if (!s.inFile()) continue;
    if (s.type == kSectionProgbits && (s.flags & kFlagExec) != 0)
      scanX86_64Code(file, {s.addr, s.offset, s.size, true}, map, &refs, &dataTargets);
    if (s.title == ".eh_frame") scanFrames(file, s, map, &refs);
    if (s.title == ".eh_frame_hdr") scanSearchTable(file, s, map, &refs);
    if (s.type == kSectionRela) scanRelocations(file, s, map, &refs);
    if (s.type == kSectionSymtab || s.type == kSectionDynsym)
      scanSymbols(file, s, linkedStrings(sections, s), map, &refs);
  }
  scanJumpTables(file, map, std::move(dataTargets), &refs);
  sortAndDropOverlaps(&refs);
  return refs;
}

}  // namespace quorvane
