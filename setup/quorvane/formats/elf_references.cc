#include "elf_references.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "aarch64_code.h"
#include "byte_order.h"
#include "elf_unwind.h"
#include "x86_64_code.h"

namespace quorvane {

namespace {

constexpr uint16_t kMachineX86_64 = 62, kMachineAArch64 = 183;
constexpr uint32_t kSectionProgbits = 1, kSectionSymtab = 2, kSectionStrtab = 3, kSectionRela = 4,
                   kSectionDynsym = 11, kSectionGnuHash = 0x6ffffff6;
constexpr uint64_t kFlagAlloc = 0x2, kFlagExec = 0x4, kFlagTls = 0x400;
// Zero-filled data is placed past the file's end by its address, where
// both stay far from overflowing.
constexpr uint64_t kZeroFilledLimit = uint64_t{1} << 48;
constexpr size_t kSectionHeaderBytes = 64, kRelaBytes = 24, kSymbolBytes = 24;

// What a machine's finder reads differently: the relocations whose addend
// is an address (relative and indirect), and the pages' size that zero-
// filled data keeps its place in, past the file's end (AArch64 code names
// a place in a page as its low 12 bits).
struct Machine {
  uint16_t id = 0;
  uint32_t relative = 0, indirect = 0;
  uint64_t zeroFilledAlign = 1;
};
constexpr Machine kMachines[] = {{kMachineX86_64, 8, 37, 1}, {kMachineAArch64, 1027, 1032, 4096}};

// The machine of a little-endian ELF64 file of one the finder knows.
const Machine* machineOf(std::span<const uint8_t> f) {
  if (f.size() < 64 || f[0] != 0x7f || f[1] != 'E' || f[2] != 'L' || f[3] != 'F' || f[4] != 2 ||
      f[5] != 1)
    return nullptr;
  for (const Machine& m : kMachines)
    if ((f[18] | f[19] << 8) == m.id) return &m;
  return nullptr;
}

struct Section {
  uint32_t name = 0;  // its offset in the section names' table
  uint32_t type = 0;
  uint64_t flags = 0, addr = 0, offset = 0, size = 0;
  uint32_t link = 0;                         // the section it names (a symbol table's strings)
  std::string_view title;                    // its name, where the table holds one
  bool inFile() const { return type != 8; }  // SHT_NOBITS holds no bytes
  PlacedSection placed() const { return {addr, offset, size}; }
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
// so that indices keep their meaning), or none where the file's section
// headers do not fit it.
std::vector<Section> readSections(std::span<const uint8_t> f) {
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
// a template's) at the file's length (rounded up to `align`) plus their
// address.
AddressMap placedSections(const std::vector<Section>& sections, uint64_t fileSize, uint64_t align) {
  const uint64_t zeroFilled = (fileSize + align - 1) / align * align;
  std::vector<PlacedSection> placed;
  for (const Section& s : sections) {
    if ((s.flags & kFlagAlloc) == 0) continue;
    if (s.inFile())
      placed.push_back({s.addr, s.offset, s.size, (s.flags & kFlagExec) != 0});
    else if ((s.flags & kFlagTls) == 0 && s.addr < kZeroFilledLimit && s.size < kZeroFilledLimit)
      placed.push_back({s.addr, zeroFilled + s.addr, s.size, false, false});
  }
  return AddressMap(std::move(placed));
}

// A RELA section's relocations: every one's place, an address, known by
// its symbol (an index into `symbols`) where it has one; a relative one's
// addend, an address too (which the place is known by), and the place's
// own bytes where they hold the addend.
void scanRelocations(std::span<const uint8_t> f, const Section& s, const Section* symbols,
                     const AddressMap& map, const Machine& machine, std::vector<Reference>* out) {
  // The places' own bytes go after the table's: each list in order.
  std::vector<Reference> places;
  for (uint64_t e = 0; e + kRelaBytes <= s.size; e += kRelaBytes) {
    const uint64_t at = s.offset + e;
    const uint64_t place = loadLe64(f.data() + at), addend = loadLe64(f.data() + at + 16);
    const std::optional<uint64_t> placeAt = map.offsetOf(place);
    const size_t had = out->size();
    if (placeAt) addAbsolute(out, at, *placeAt);
    if (const uint64_t symbol = loadLe32(f.data() + at + 12);
        symbols != nullptr && symbol != 0 && symbol < symbols->size / kSymbolBytes)
      addRelative(out, at + 12, symbols->offset + kSymbolBytes * symbol, symbols->offset, false,
                  kSymbolBytes);
    const auto type = static_cast<uint32_t>(loadLe64(f.data() + at + 8));
    const std::optional<uint64_t> target =
        type == machine.relative || type == machine.indirect ? map.offsetOf(addend) : std::nullopt;
    if (target) addAbsolute(out, at + 16, *target);
    // The place is known by what comes after it: its symbol, else its
    // addend.
    if (placeAt && out->size() > had + 1) (*out)[had].setPairedWithNext(true);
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

// A GNU hash table's buckets: each the index of the first symbol of
// `symbols` in its chain, or 0 for none.
void scanHashBuckets(std::span<const uint8_t> f, const Section& s, const Section* symbols,
                     std::vector<Reference>* out) {
  if (symbols == nullptr || s.size < 16) return;
  const uint64_t buckets = loadLe32(f.data() + s.offset), bloom = loadLe32(f.data() + s.offset + 8);
  const uint64_t first = 16 + 8 * bloom;
  for (uint64_t b = 0; b < buckets && first + 4 * b + 4 <= s.size; ++b) {
    const uint64_t at = s.offset + first + 4 * b, symbol = loadLe32(f.data() + at);
    if (symbol != 0 && symbol < symbols->size / kSymbolBytes)
      addRelative(out, at, symbols->offset + kSymbolBytes * symbol, symbols->offset, false,
                  kSymbolBytes);
  }
}

// The section of type `type` that section `s` links to (a symbol table's
// strings, a relocation table's symbols), where it lies in the file.
const Section* linked(const std::vector<Section>& sections, const Section& s, uint32_t type) {
  if (s.link >= sections.size()) return nullptr;
  const Section& t = sections[s.link];
  return t.type == type && t.inFile() && t.size > 0 ? &t : nullptr;
}

}  // namespace

bool isElfX86_64(std::span<const uint8_t> f) {
  const Machine* m = machineOf(f);
  return m != nullptr && m->id == kMachineX86_64;
}

bool isElfAArch64(std::span<const uint8_t> f) {
  const Machine* m = machineOf(f);
  return m != nullptr && m->id == kMachineAArch64;
}

std::vector<Reference> findElfReferences(std::span<const uint8_t> file) {
  const Machine* machine = machineOf(file);
  if (machine == nullptr) return {};
  const std::vector<Section> sections = readSections(file);
  const AddressMap map = placedSections(sections, file.size(), machine->zeroFilledAlign);
  std::vector<Reference> refs;
  // More than code and its tables hold (a 4.7 MB library, one for every 22
  // bytes): the pages never written are never taken, and the vector is not
  // copied as it grows.
  refs.reserve(file.size() / 8);
  std::vector<uint64_t> dataTargets, lsdas;
  const Section* exceptions = nullptr;
  for (const Section& s : sections) {
    if (!s.inFile()) continue;
    if (s.type == kSectionProgbits && (s.flags & kFlagExec) != 0) {
      const PlacedSection code{s.addr, s.offset, s.size, true};
      if (machine->id == kMachineX86_64)
        scanX86_64Code(file, code, map, &refs, &dataTargets);
      else
        scanAArch64Code(file, code, map, &refs);
    }
    if (s.title == ".eh_frame") scanFrames(file, s.placed(), map, &refs, &lsdas);
    if (s.title == ".eh_frame_hdr") scanSearchTable(file, s.placed(), map, &refs);
    if (s.title == ".gcc_except_table") exceptions = &s;
    if (s.type == kSectionRela)
      scanRelocations(file, s, linked(sections, s, kSectionDynsym), map, *machine, &refs);
    if (s.type == kSectionSymtab || s.type == kSectionDynsym)
      scanSymbols(file, s, linked(sections, s, kSectionStrtab), map, &refs);
    if (s.type == kSectionGnuHash)
      scanHashBuckets(file, s, linked(sections, s, kSectionDynsym), &refs);
  }
  if (exceptions != nullptr) scanLsdas(file, exceptions->placed(), map, std::move(lsdas), &refs);
  scanJumpTables(file, map, std::move(dataTargets), &refs);
  sortAndDropOverlaps(&refs);
  return refs;
}

}  // namespace quorvane
