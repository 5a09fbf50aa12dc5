#include "x86_64_code.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "byte_order.h"

namespace quorvane {

namespace {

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

}  // namespace

void scanX86_64Code(std::span<const uint8_t> f, const PlacedSection& s, const AddressMap& map,
                    std::vector<Reference>* out, std::vector<uint64_t>* dataTargets) {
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
    const PlacedSection* in = map.sectionOf(addr);
    if (in == nullptr || (code && !in->code)) return false;
    const uint64_t target = in->offset + (addr - in->addr);
    addRelative(out, s.offset + field, target, s.offset + end);
    if (!in->code) dataTargets->push_back(target);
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

void scanJumpTables(std::span<const uint8_t> f, const AddressMap& map, std::vector<uint64_t> starts,
                    std::vector<Reference>* out) {
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (size_t k = 0; k < starts.size(); ++k) {
    const uint64_t start = starts[k];
    const uint64_t limit = k + 1 < starts.size() ? starts[k + 1] : f.size();
    const PlacedSection* in = map.holding(start);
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

}  // namespace quorvane
