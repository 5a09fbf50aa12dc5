#include "elf_references.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "byte_order.h"

namespace quorvane {

namespace {

constexpr uint16_t kMachineX86_64 = 62;
constexpr uint32_t kSectionProgbits = 1, kSectionSymtab = 2, kSectionRela = 4, kSectionDynsym = 11;
constexpr uint64_t kFlagAlloc = 0x2, kFlagExec = 0x4;
constexpr uint32_t kRelocRelative = 8;
constexpr size_t kSectionHeaderBytes = 64, kRelaBytes = 24, kSymbolBytes = 24;

struct Section {
  uint32_t name = 0;  // its offset in the section names' table
  uint32_t type = 0;
  uint64_t flags = 0, addr = 0, offset = 0, size = 0;
  std::string_view title;                    // its name, where the table holds one
  bool inFile() const { return type != 8; }  // SHT_NOBITS holds no bytes
};

// Each section's name from the table of names (section `names`), where
// it holds a terminated one.
void nameSections(std::span<const uint8_t> f, size_t names, std::vector<Section>* sections) {
  if (names >= sections->size()) return;
  const Section table = (*sections)[names];
  if (!table.inFile() || table.type != 3) return;  // SHT_STRTAB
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
  if (f.size() < 64 || f[0] != 0x7f || f[1] != 'E' || f[2] != 'L' || f[3] != 'F' || f[4] != 2 ||
      f[5] != 1 || (f[18] | f[19] << 8) != kMachineX86_64)
    return {};
  const uint64_t shoff = loadLe64(f.data() + 40);
  const uint64_t entsize = f[58] | f[59] << 8, count = f[60] | f[61] << 8;
  if (entsize != kSectionHeaderBytes || shoff > f.size() ||
      count > (f.size() - shoff) / kSectionHeaderBytes)
    return {};
  std::vector<Section> out;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* h = f.data() + shoff + i * kSectionHeaderBytes;
    Section s{loadLe32(h),
              loadLe32(h + 4),
              loadLe64(h + 8),
              loadLe64(h + 16),
              loadLe64(h + 24),
              loadLe64(h + 32),
              {}};
    if (s.inFile() && (s.offset > f.size() || s.size > f.size() - s.offset)) s = Section{};
    out.push_back(s);
  }
  nameSections(f, f[62] | f[63] << 8, &out);
  return out;
}

// A relative reference from the field at `at` to `target`, counted from
// `base`; none where the base lies too far from the field to be kept.
void addRelative(std::vector<ElfReference>* out, uint64_t at, uint64_t target, uint64_t base) {
  const auto from = static_cast<int64_t>(base - at);
  if (from < INT32_MIN || from > INT32_MAX) return;
  out->push_back({at, target, static_cast<int32_t>(from), 4, true});
}

void addAbsolute(std::vector<ElfReference>* out, uint64_t at, uint64_t target) {
  out->push_back({at, target, 0, 8, false});
}

// Addresses and file offsets of the allocated sections that hold bytes.
class AddressMap {
 public:
  explicit AddressMap(const std::vector<Section>& sections) {
    for (const Section& s : sections)
      if ((s.flags & kFlagAlloc) != 0 && s.inFile() && s.size > 0) placed_.push_back(s);
    std::sort(placed_.begin(), placed_.end(),
              [](const Section& a, const Section& b) { return a.addr < b.addr; });
  }
  // The file offset of `addr`, where an allocated section holds it; with
  // `code`, an executable one alone.
  std::optional<uint64_t> offsetOf(uint64_t addr, bool code = false) const {
    auto it = std::upper_bound(placed_.begin(), placed_.end(), addr,
                               [](uint64_t a, const Section& s) { return a < s.addr; });
    if (it == placed_.begin()) return std::nullopt;
    const Section& s = *--it;
    if (addr - s.addr >= s.size || (code && (s.flags & kFlagExec) == 0)) return std::nullopt;
    return s.offset + (addr - s.addr);
  }

 private:
  std::vector<Section> placed_;
};

// How many bytes of immediate follow the ModRM operand of the one-byte
// opcode `op`; -1 for an opcode not looked for.
int immediateAfter(uint8_t op) {
  switch (op) {
    case 0x01:
    case 0x03:
    case 0x09:
    case 0x0b:
    case 0x11:
    case 0x13:
    case 0x19:
    case 0x1b:
    case 0x21:
    case 0x23:
    case 0x29:
    case 0x2b:
    case 0x31:
    case 0x33:
    case 0x39:
    case 0x3b:
    case 0x63:
    case 0x85:
    case 0x87:
    case 0x88:
    case 0x89:
    case 0x8a:
    case 0x8b:
    case 0x8d:
    case 0xff:
      return 0;
    case 0x80:
    case 0x83:
    case 0xc6:
      return 1;
    case 0x81:
    case 0xc7:
      return 4;
    default:
      return -1;
  }
}

// Whether the two-byte opcode 0F `op` takes a ModRM operand and no
// immediate: SSE moves and arithmetic, MOVZX/MOVSX, CMOVcc, IMUL.
bool twoByteOperand(uint8_t op) {
  return (op >= 0x10 && op <= 0x17) || (op >= 0x28 && op <= 0x2f) || (op >= 0x40 && op <= 0x4f) ||
         (op >= 0x51 && op <= 0x6f) || op == 0x7e || op == 0x7f || op == 0xaf || op == 0xb6 ||
         op == 0xb7 || op == 0xbe || op == 0xbf || op == 0xd6 || op == 0xe7 || op == 0xef;
}

// Where the instruction at `i` holds a RIP-relative displacement: its
// offset, and the end of the instruction it counts from. An optional
// 66/F2/F3 prefix, an optional REX prefix, then a one- or two-byte opcode
// whose ModRM says [RIP + disp32].
std::optional<std::pair<uint64_t, uint64_t>> ripOperand(const uint8_t* p, uint64_t i,
                                                        uint64_t size) {
  uint64_t op = i;
  if (op < size && (p[op] == 0x66 || p[op] == 0xf2 || p[op] == 0xf3)) ++op;
  if (op < size && (p[op] & 0xf0) == 0x40) ++op;
  if (op + 7 > size) return std::nullopt;
  // Most bytes fail here: no [RIP + disp32] ModRM where one would stand.
  if ((p[op + 1] & 0xc7) != 0x05 && (p[op] != 0x0f || (p[op + 2] & 0xc7) != 0x05))
    return std::nullopt;
  if (p[op] == 0x0f) {
    if (!twoByteOperand(p[op + 1]) || (p[op + 2] & 0xc7) != 0x05) return std::nullopt;
    return std::pair(op + 3, op + 7);
  }
  const int imm = immediateAfter(p[op]);
  const uint8_t modrm = p[op + 1];
  if (imm < 0 || (modrm & 0xc7) != 0x05 ||
      (p[op] == 0xff && modrm != 0x15 && modrm != 0x25 && modrm != 0x35))
    return std::nullopt;
  return std::pair(op + 2, op + 6 + static_cast<uint64_t>(imm));
}

// The code of one executable section scanned for rel32 branches (E8, E9,
// 0F 80-8F) to code and RIP-relative operands to any allocated address,
// left to right, a field never overlapping the one before; the targets of
// the operands that name data, as the places where jump tables may start.
void scanCode(std::span<const uint8_t> f, const Section& s, const AddressMap& map,
              std::vector<ElfReference>* out, std::vector<uint64_t>* dataTargets) {
  const uint8_t* p = f.data() + s.offset;
  const auto take = [&](uint64_t field, uint64_t end, bool code) {
    if (end > s.size) return false;
    const auto rel = static_cast<int32_t>(loadLe32(p + field));
    const uint64_t addr = s.addr + end + static_cast<uint64_t>(static_cast<int64_t>(rel));
    // Most targets lie in the section itself: no lookup for those.
    if (addr - s.addr < s.size) {
      addRelative(out, s.offset + field, s.offset + (addr - s.addr), s.offset + end);
      return true;
    }
    const std::optional<uint64_t> target = map.offsetOf(addr, code);
    if (!target) return false;
    addRelative(out, s.offset + field, *target, s.offset + end);
    if (!code && !map.offsetOf(addr, true)) dataTargets->push_back(*target);
    return true;
  };
  // The bytes that may begin an instruction looked for.
  static const std::array<bool, 256> starts = [] {
    std::array<bool, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
      t[b] = b == 0xe8 || b == 0xe9 || b == 0x0f || b == 0x66 || b == 0xf2 || b == 0xf3 ||
             (b & 0xf0) == 0x40 || immediateAfter(static_cast<uint8_t>(b)) >= 0;
    return t;
  }();
  // After a field is taken, the scan goes on past it: its bytes are no
  // opcodes.
  for (uint64_t i = 0; i + 5 <= s.size; ++i) {
    const uint8_t b = p[i];
    if (!starts[b]) continue;
    if ((b == 0xe8 || b == 0xe9) && take(i + 1, i + 5, true)) {
      i += 4;
    } else if (b == 0x0f && i + 6 <= s.size && (p[i + 1] & 0xf0) == 0x80 &&
               take(i + 2, i + 6, true)) {
      i += 5;
    } else if (const auto rip = ripOperand(p, i, s.size);
               rip && take(rip->first, rip->second, false)) {
      i = rip->first + 3;
    }
  }
}

// The jump tables that start where code names data: 32-bit entries, each
// the distance from the table's start to a place in the code, read until
// one is not (or the next table starts).
void scanJumpTables(std::span<const uint8_t> f, const AddressMap& map,
                    const std::vector<Section>& sections, std::vector<uint64_t> starts,
                    std::vector<ElfReference>* out) {
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (size_t k = 0; k < starts.size(); ++k) {
    const uint64_t start = starts[k];
    const uint64_t limit = k + 1 < starts.size() ? starts[k + 1] : f.size();
    const Section* in = nullptr;
    for (const Section& s : sections)
      if (s.inFile() && (s.flags & kFlagAlloc) != 0 && start >= s.offset &&
          start - s.offset < s.size)
        in = &s;
    if (in == nullptr || start % 4 != 0) continue;
    const uint64_t tableAddr = in->addr + (start - in->offset);
    const uint64_t end = std::min(limit, in->offset + in->size);
    for (uint64_t at = start; at + 4 <= end; at += 4) {
      const auto rel = static_cast<int32_t>(loadLe32(f.data() + at));
      const std::optional<uint64_t> target =
          map.offsetOf(tableAddr + static_cast<uint64_t>(static_cast<int64_t>(rel)), true);
      if (!target) break;
      addRelative(out, at, *target, start);
    }
  }
}

// The unwind tables: .eh_frame_hdr's search table (pairs of 32-bit offsets
// from the section's start, to code and to .eh_frame) and .eh_frame's
// records, each of which names its code by a 32-bit offset from its field.
void scanUnwind(std::span<const uint8_t> f, const Section& s, const AddressMap& map,
                std::vector<ElfReference>* out) {
  const uint8_t* p = f.data() + s.offset;
  const auto relative = [&](uint64_t field, uint64_t base, bool code) {
    const auto rel = static_cast<int32_t>(loadLe32(p + field));
    const std::optional<uint64_t> target =
        map.offsetOf(s.addr + base + static_cast<uint64_t>(static_cast<int64_t>(rel)), code);
    if (target) addRelative(out, s.offset + field, *target, s.offset + base);
  };
  if (s.title == ".eh_frame_hdr") {
    if (s.size < 12 || p[0] != 1 || p[3] != 0x3b) return;  // datarel sdata4 table
    if (p[1] == 0x1b) relative(4, 4, false);               // pcrel sdata4 .eh_frame pointer
    const uint64_t count = loadLe32(p + 8);
    for (uint64_t e = 0; e < count && 12 + 8 * e + 8 <= s.size; ++e) {
      relative(12 + 8 * e, 0, true);
      relative(16 + 8 * e, 0, false);
    }
    return;
  }
  // .eh_frame: records of a 32-bit length; an FDE (a non-zero CIE pointer)
  // names its code's start by a PC-relative sdata4 (GCC's and Clang's way).
  for (uint64_t at = 0; at + 12 <= s.size;) {
    const uint64_t length = loadLe32(p + at);
    if (length == 0 || length == 0xffffffff || length > s.size - at - 4) return;
    if (loadLe32(p + at + 4) != 0) relative(at + 8, at + 8, true);
    at += 4 + length;
  }
}

// A RELA section's relative relocations: the place and the addend, both
// addresses, and the place's own bytes where they hold the addend.
void scanRelocations(std::span<const uint8_t> f, const Section& s, const AddressMap& map,
                     std::vector<ElfReference>* out) {
  for (uint64_t e = 0; e + kRelaBytes <= s.size; e += kRelaBytes) {
    const uint64_t at = s.offset + e;
    if (static_cast<uint32_t>(loadLe64(f.data() + at + 8)) != kRelocRelative) continue;
    const uint64_t place = loadLe64(f.data() + at), addend = loadLe64(f.data() + at + 16);
    const std::optional<uint64_t> placeAt = map.offsetOf(place), target = map.offsetOf(addend);
    if (placeAt) addAbsolute(out, at, *placeAt);
    if (target) addAbsolute(out, at + 16, *target);
    if (placeAt && target && *placeAt + 8 <= f.size() && loadLe64(f.data() + *placeAt) == addend)
      addAbsolute(out, *placeAt, *target);
  }
}

// A symbol table's values that are addresses of the file.
void scanSymbols(std::span<const uint8_t> f, const Section& s, const AddressMap& map,
                 std::vector<ElfReference>* out) {
  for (uint64_t e = 0; e + kSymbolBytes <= s.size; e += kSymbolBytes) {
    const uint64_t at = s.offset + e + 8;
    if (const std::optional<uint64_t> target = map.offsetOf(loadLe64(f.data() + at)))
      addAbsolute(out, at, *target);
  }
}

// By field, the first of any two that overlap kept.
void sortAndDropOverlaps(std::vector<ElfReference>* refs) {
  const auto byField = [](const ElfReference& a, const ElfReference& b) { return a.at < b.at; };
  if (!std::is_sorted(refs->begin(), refs->end(), byField))
    std::stable_sort(refs->begin(), refs->end(), byField);
  uint64_t next = 0;
  size_t kept = 0;
  for (const ElfReference& r : *refs) {
    if (r.at < next) continue;
    (*refs)[kept++] = r;
    next = r.at + r.width;
  }
  refs->resize(kept);
}

}  // namespace

std::vector<ElfReference> findElfReferences(std::span<const uint8_t> file) {
  const std::vector<Section> sections = readSections(file);
  const AddressMap map(sections);
  std::vector<ElfReference> refs;
  refs.reserve(file.size() / 32);  // about what code and its tables hold
  std::vector<uint64_t> dataTargets;
  for (const Section& s : sections) {
    if (!s.inFile()) continue;
    if (s.type == kSectionProgbits && (s.flags & kFlagExec) != 0)
      scanCode(file, s, map, &refs, &dataTargets);
    if (s.title == ".eh_frame" || s.title == ".eh_frame_hdr") scanUnwind(file, s, map, &refs);
    if (s.type == kSectionRela) scanRelocations(file, s, map, &refs);
    if (s.type == kSectionSymtab || s.type == kSectionDynsym) scanSymbols(file, s, map, &refs);
  }
  scanJumpTables(file, map, sections, std::move(dataTargets), &refs);
  sortAndDropOverlaps(&refs);
  refs.shrink_to_fit();
  return refs;
}

}  // namespace quorvane
