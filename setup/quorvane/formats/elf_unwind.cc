#include "elf_unwind.h"

#include <algorithm>
#include <optional>

#include "byte_order.h"

namespace quorvane {

namespace {

constexpr uint8_t kPcrelSdata4 = 0x1b, kIndirect = 0x80, kOmitted = 0xff, kUleb128 = 0x01;

// The LEB128 number at `*at` of `bytes`, `*at` moved past it, unsigned or
// signed; none where it runs past them or past ten bytes.
std::optional<uint64_t> readLeb(std::span<const uint8_t> bytes, uint64_t* at, bool isSigned) {
  uint64_t value = 0;
  for (unsigned shift = 0; shift < 70 && *at < bytes.size(); shift += 7) {
    const uint8_t b = bytes[static_cast<size_t>((*at)++)];
    if (shift < 64) value |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) != 0) continue;
    if (isSigned && shift + 7 < 64 && (b & 0x40) != 0) value |= ~uint64_t{0} << (shift + 7);
    return value;
  }
  return std::nullopt;
}
std::optional<uint64_t> readUleb(std::span<const uint8_t> bytes, uint64_t* at) {
  return readLeb(bytes, at, false);
}
std::optional<int64_t> readSleb(std::span<const uint8_t> bytes, uint64_t* at) {
  const std::optional<uint64_t> v = readLeb(bytes, at, true);
  return v ? std::optional<int64_t>(static_cast<int64_t>(*v)) : std::nullopt;
}

// The 32-bit offset at `field` of the section `s`, counted from `base`
// (both from the section's start): a reference where it lands in the file
// (in code where `code`).
void addOffsetFrom(std::span<const uint8_t> f, const PlacedSection& s, const AddressMap& map,
                   uint64_t field, uint64_t base, bool code, std::vector<Reference>* out) {
  const auto rel = static_cast<int32_t>(loadLe32(f.data() + s.offset + field));
  const std::optional<uint64_t> target =
      map.offsetOf(s.addr + base + static_cast<uint64_t>(static_cast<int64_t>(rel)), code);
  if (target) addRelative(out, s.offset + field, *target, s.offset + base);
}

// Whether the FDEs of the CIE record at `cie` of `frames` (an .eh_frame)
// start their augmentation data with a PC-relative sdata4 pointer to their
// LSDA, after their code's start and length in that encoding: its
// augmentation is "z" with an "L" and an "R" of it, and every letter is
// known.
bool pointsToLsda(std::span<const uint8_t> frames, uint64_t cie) {
  if (cie + 9 > frames.size() || loadLe32(frames.data() + cie + 4) != 0) return false;
  const uint8_t version = frames[cie + 8];
  uint64_t at = cie + 9;
  const uint64_t augmentation = at;
  while (at < frames.size() && frames[at] != 0) ++at;
  if (at >= frames.size() || frames[augmentation] != 'z' || (version != 1 && version != 3))
    return false;
  ++at;
  if (!readUleb(frames, &at) || !readSleb(frames, &at)) return false;  // the alignments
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
    else if (frames[c] == 'P' &&
             (encoding == kPcrelSdata4 || encoding == (kIndirect | kPcrelSdata4)))
      at += 4;  // the personality routine's pointer
    else
      return false;
  }
  return lsda == kPcrelSdata4 && code == kPcrelSdata4;
}

// The LSDA at `at` of the table `s` (as GCC writes it: no landing pads'
// start of its own, types by a PC-relative sdata4, call sites by ULEB128):
// the entries of its type table, which ends where its header says, as many
// as the highest type filter of its action records (which follow the call
// sites up to the table; a record that would overlap the table ends them).
void scanLsda(std::span<const uint8_t> f, const PlacedSection& s, uint64_t at,
              const AddressMap& map, std::vector<Reference>* out) {
  const std::span<const uint8_t> t =
      f.subspan(static_cast<size_t>(s.offset), static_cast<size_t>(s.size));
  if (at + 3 > t.size() || t[at] != kOmitted ||
      (t[at + 1] != kPcrelSdata4 && t[at + 1] != (kIndirect | kPcrelSdata4)))
    return;
  uint64_t p = at + 2;
  const std::optional<uint64_t> typesFrom = readUleb(t, &p);
  if (!typesFrom || *typesFrom > t.size() - p) return;
  const uint64_t typesEnd = p + *typesFrom;
  if (p >= t.size() || t[p++] != kUleb128) return;
  const std::optional<uint64_t> callSites = readUleb(t, &p);
  if (!callSites || *callSites > typesEnd - std::min(p, typesEnd)) return;
  const std::span<const uint8_t> actions = t.first(static_cast<size_t>(typesEnd));
  uint64_t entries = 0;
  for (p += *callSites; p < typesEnd - 4 * entries;) {
    const std::optional<int64_t> filter = readSleb(actions, &p);
    if (!filter || !readSleb(actions, &p)) break;
    const uint64_t room = (typesEnd - std::min(p, typesEnd)) / 4;
    if (*filter > 0 && static_cast<uint64_t>(*filter) <= room)
      entries = std::max(entries, static_cast<uint64_t>(*filter));
  }
  for (uint64_t i = entries; i >= 1; --i)
    if (loadLe32(t.data() + typesEnd - 4 * i) != 0)  // 0: any type
      addOffsetFrom(f, s, map, typesEnd - 4 * i, typesEnd - 4 * i, false, out);
}

}  // namespace

void scanSearchTable(std::span<const uint8_t> f, const PlacedSection& s, const AddressMap& map,
                     std::vector<Reference>* out) {
  const uint8_t* p = f.data() + s.offset;
  if (s.size < 12 || p[0] != 1 || p[3] != 0x3b) return;                  // datarel sdata4 table
  if (p[1] == kPcrelSdata4) addOffsetFrom(f, s, map, 4, 4, false, out);  // to .eh_frame
  const uint64_t count = loadLe32(p + 8);
  for (uint64_t e = 0; e < count && 12 + 8 * e + 8 <= s.size; ++e) {
    const size_t had = out->size();
    addOffsetFrom(f, s, map, 12 + 8 * e, 0, true, out);
    addOffsetFrom(f, s, map, 16 + 8 * e, 0, false, out);
    if (out->size() == had + 2) out->back().setPairedWithPrevious(true);
  }
}

// Records of a 32-bit length each: an FDE (a non-zero CIE pointer, the
// distance back from its own field to its CIE's record) names its code's
// start by a PC-relative sdata4 (GCC's and Clang's way), then, after the
// code's length, its augmentation data's length and its LSDA.
void scanFrames(std::span<const uint8_t> f, const PlacedSection& s, const AddressMap& map,
                std::vector<Reference>* out, std::vector<uint64_t>* lsdas) {
  const std::span<const uint8_t> frames =
      f.subspan(static_cast<size_t>(s.offset), static_cast<size_t>(s.size));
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
      const size_t had = out->size();
      if (data && *data >= 4 && field + 4 <= at + 4 + length)
        addOffsetFrom(f, s, map, field, field, false, out);
      if (out->size() > had) lsdas->push_back(out->back().target());
    }
    at += 4 + length;
  }
}

void scanLsdas(std::span<const uint8_t> f, const PlacedSection& s, const AddressMap& map,
               std::vector<uint64_t> lsdas, std::vector<Reference>* out) {
  std::sort(lsdas.begin(), lsdas.end());
  lsdas.erase(std::unique(lsdas.begin(), lsdas.end()), lsdas.end());
  for (const uint64_t at : lsdas)
    if (at >= s.offset && at - s.offset < s.size) scanLsda(f, s, at - s.offset, map, out);
}

}  // namespace quorvane
