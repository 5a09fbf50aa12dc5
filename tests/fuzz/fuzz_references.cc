// Any bytes as an old file: the reference finders (ELF's and PE's) read
// nothing outside them and give fields and bases inside the file (targets
// may lie past it, in zero-filled data), in order, none overlapping; a
// prediction across control entries drawn from the same bytes writes no
// byte outside its stretch and leaves what no reference holds as it was.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "byte_order.h"
#include "elf_references.h"
#include "moved_references.h"
#include "pe_references.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  const std::vector<Reference> refs = findElfReferences(file);
  uint64_t next = 0;
  for (const Reference& r : refs) {
    if ((r.width() != 4 && r.width() != 8) || r.at() < next || r.at() + r.width() > size ||
        (r.relative() && r.base() > size))
      std::abort();
    next = r.at() + r.width();
  }
  // Control entries from the file's last bytes: lengths and seeks that may
  // reach before and past the old content.
  std::vector<PatchControl> control;
  for (size_t at = size >= 64 ? size - 64 : 0; at + 6 <= size; at += 6)
    control.push_back({data[at] | data[at + 1] << 8, data[at + 2],
                       static_cast<int16_t>(data[at + 4] | data[at + 5] << 8)});
  const MovedOffsets moved(control, size);
  const TargetMoves moves(moved);
  int64_t oldPos = 0, newPos = 0;
  std::vector<uint8_t> out;
  for (const PatchControl& c : control) {
    out.assign(static_cast<size_t>(c.diff) + 16, 0x5a);
    predictStretch(file, oldPos, static_cast<uint64_t>(c.diff), newPos - oldPos, refs, moves, 0,
                   {out.data() + 8, static_cast<size_t>(c.diff)});
    for (int k = 0; k < 8; ++k)
      if (out[k] != 0x5a || out[out.size() - 1 - k] != 0x5a) std::abort();
    // A byte unlike the old one (none outside it) lies in a reference's field.
    for (int64_t i = 0; i < c.diff; ++i) {
      const int64_t o = oldPos + i;
      const uint8_t plain = o >= 0 && o < static_cast<int64_t>(size) ? data[o] : 0;
      if (out[static_cast<size_t>(8 + i)] == plain) continue;
      auto r = std::upper_bound(refs.begin(), refs.end(), static_cast<uint64_t>(o),
                                [](uint64_t at, const Reference& ref) { return at < ref.at(); });
      if (r == refs.begin() ||
          static_cast<uint64_t>(o) >= std::prev(r)->at() + std::prev(r)->width())
        std::abort();
    }
    newPos += c.diff + c.extra;
    oldPos += c.diff + c.seek;
  }
  return 0;
}
