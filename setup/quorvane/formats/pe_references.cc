#include "pe_references.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "byte_order.h"
#include "x86_64_code.h"

namespace quorvane {

namespace {

constexpr uint16_t kMachineAmd64 = 0x8664, kMagicPe32Plus = 0x20b;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr size_t kSectionBytes = 40, kSymbolBytes = 18, kPdataBytes = 12;
constexpr uint16_t kRelocDir64 = 10;
constexpr size_t kExceptionDirectory = 3, kRelocationDirectory = 5;

uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// What the headers say, where they fit the file.
struct PeImage {
  uint64_t imageBase = 0;
  std::vector<PlacedSection> sections;                     // in the table's order
  std::vector<std::pair<uint32_t, uint32_t>> directories;  // RVA and size each
  uint64_t symbols = 0, symbolCount = 0;                   // the COFF symbol table, if any
};

// The COFF header's offset, where `f` is an x86-64 PE32+ file.
std::optional<uint64_t> coffHeader(std::span<const uint8_t> f) {
  if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z') return std::nullopt;
  const uint64_t pe = loadLe32(f.data() + 0x3c);
  if (pe > f.size() || f.size() - pe < 24 + 112 || std::memcmp(f.data() + pe, "PE\0\0", 4) != 0 ||
      le16(f.data() + pe + 4) != kMachineAmd64 || le16(f.data() + pe + 24) != kMagicPe32Plus)
    return std::nullopt;
  return pe + 4;
}

std::optional<PeImage> readImage(std::span<const uint8_t> f) {
  const std::optional<uint64_t> coff = coffHeader(f);
  if (!coff) return std::nullopt;
  const uint8_t* c = f.data() + *coff;
  const uint64_t sections = le16(c + 2), optionalSize = le16(c + 16);
  const uint64_t opt = *coff + 20;
  PeImage image;
  image.imageBase = loadLe64(f.data() + opt + 24);
  const uint64_t count = std::min<uint64_t>(loadLe32(f.data() + opt + 108), 16);
  for (uint64_t d = 0;
       d < count && 112 + 8 * d + 8 <= optionalSize && opt + 112 + 8 * d + 8 <= f.size(); ++d)
    image.directories.emplace_back(loadLe32(f.data() + opt + 112 + 8 * d),
                                   loadLe32(f.data() + opt + 116 + 8 * d));
  const uint64_t table = opt + optionalSize;
  if (table > f.size() || sections > (f.size() - table) / kSectionBytes) return std::nullopt;
  for (uint64_t i = 0; i < sections; ++i) {
    const uint8_t* h = f.data() + table + i * kSectionBytes;
    const uint64_t offset = loadLe32(h + 20);
    uint64_t size = std::min(loadLe32(h + 8), loadLe32(h + 16));
    if (offset > f.size()) size = 0;
    size = std::min(size, f.size() - std::min<uint64_t>(offset, f.size()));
    image.sections.push_back(
        {loadLe32(h + 12), offset, size, (loadLe32(h + 36) & kSectionExecute) != 0});
  }
  image.symbols = loadLe32(c + 8);
  image.symbolCount = loadLe32(c + 12);
  return image;
}

// The bytes of a data directory, where a section holds them whole: their
// file offset and length.
std::optional<std::pair<uint64_t, uint64_t>> directory(const PeImage& image, const AddressMap& map,
                                                       size_t which) {
  if (which >= image.directories.size()) return std::nullopt;
  const auto [rva, size] = image.directories[which];
  const std::optional<uint64_t> at = map.offsetOf(rva);
  if (!at || size == 0) return std::nullopt;
  const PlacedSection* s = map.holding(*at);
  if (s == nullptr || size > s->offset + s->size - *at) return std::nullopt;
  return std::pair(*at, uint64_t{size});
}

// The base relocations: blocks of a page's RVA and 16-bit entries, each a
// type and an offset in the page; a DIR64 one is a 64-bit address of the
// image at that place.
void scanRelocations(std::span<const uint8_t> f, const PeImage& image, const AddressMap& map,
                     std::vector<Reference>* out) {
  const auto dir = directory(image, map, kRelocationDirectory);
  if (!dir) return;
  const uint64_t end = dir->first + dir->second;
  for (uint64_t block = dir->first; block + 8 <= end;) {
    const uint64_t page = loadLe32(f.data() + block), bytes = loadLe32(f.data() + block + 4);
    if (bytes < 8 || bytes > end - block) return;
    for (uint64_t e = block + 8; e + 2 <= block + bytes; e += 2) {
      const uint16_t entry = le16(f.data() + e);
      if (entry >> 12 != kRelocDir64) continue;
      const std::optional<uint64_t> place = map.offsetOf(page + (entry & 0xfff));
      if (!place || *place + 8 > f.size()) continue;
      const uint64_t address = loadLe64(f.data() + *place);
      if (address < image.imageBase) continue;
      if (const std::optional<uint64_t> target = map.offsetOf(address - image.imageBase))
        addAbsolute(out, *place, *target);
    }
    block += bytes;
  }
}

// The exception directory: per function, the RVAs of its start, its end
// (one past its last byte, which moves with that byte) and its unwind data.
void scanExceptions(std::span<const uint8_t> f, const PeImage& image, const AddressMap& map,
                    std::vector<Reference>* out) {
  const auto dir = directory(image, map, kExceptionDirectory);
  if (!dir) return;
  for (uint64_t e = dir->first; e + kPdataBytes <= dir->first + dir->second; e += kPdataBytes) {
    const uint32_t begin = loadLe32(f.data() + e), end = loadLe32(f.data() + e + 4),
                   unwind = loadLe32(f.data() + e + 8);
    if (const auto t = map.offsetOf(begin, true)) addAbsolute(out, e, *t, 4);
    if (end > begin)
      if (const auto t = map.offsetOf(end - 1, true)) addAbsolute(out, e + 4, *t, 4);
    if (const auto t = map.offsetOf(unwind)) addAbsolute(out, e + 8, *t, 4);
  }
}

// The COFF symbols defined in a section: their values are offsets from the
// section's start.
void scanSymbols(std::span<const uint8_t> f, const PeImage& image, std::vector<Reference>* out) {
  if (image.symbols > f.size() || image.symbolCount > (f.size() - image.symbols) / kSymbolBytes)
    return;
  for (uint64_t i = 0; i < image.symbolCount; ++i) {
    const uint8_t* s = f.data() + image.symbols + i * kSymbolBytes;
    const auto section = static_cast<int16_t>(le16(s + 12));
    const uint64_t value = loadLe32(s + 8);
    if (section >= 1 && static_cast<size_t>(section) <= image.sections.size()) {
      const PlacedSection& in = image.sections[static_cast<size_t>(section) - 1];
      if (value < in.size)
        addRelative(out, image.symbols + i * kSymbolBytes + 8, in.offset + value, in.offset);
    }
    i += s[17];  // its auxiliary records
  }
}

}  // namespace

bool isPeX86_64(std::span<const uint8_t> file) {
  return coffHeader(file).has_value();
}

std::vector<Reference> findPeReferences(std::span<const uint8_t> file) {
  const std::optional<PeImage> image = readImage(file);
  if (!image) return {};
  const AddressMap map(image->sections);
  std::vector<Reference> refs;
  refs.reserve(file.size() / 8);  // as for ELF: never copied as it grows
  std::vector<uint64_t> dataTargets;
  for (const PlacedSection& s : image->sections)
    if (s.code) scanX86_64Code(file, s, map, &refs, &dataTargets);
  scanRelocations(file, *image, map, &refs);
  scanExceptions(file, *image, map, &refs);
  scanSymbols(file, *image, &refs);
  scanJumpTables(file, map, std::move(dataTargets), &refs);
  sortAndDropOverlaps(&refs);
  return refs;
}

}  // namespace quorvane
