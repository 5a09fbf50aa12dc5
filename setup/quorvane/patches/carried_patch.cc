#include "carried_patch.h"

#include <functional>

#include "byte_order.h"
#include "moved_references.h"
#include "patch_maker.h"
#include "suffix_index.h"
#include "target_corrections.h"

namespace quorvane {

namespace {

// `content` with the field of each of `refs` holding `label(ref)`, as many
// low bytes of it as the field has, little-endian; the second of a pair
// holds its first's.
std::vector<uint8_t> labelled(std::span<const uint8_t> content, std::span<const Reference> refs,
                              const std::function<uint64_t(const Reference&)>& label) {
  std::vector<uint8_t> out(content.begin(), content.end());
  uint64_t last = 0, lastEnd = 0;
  for (const Reference& r : refs) {
    const uint64_t l = r.pairedWithPrevious && lastEnd == r.at ? last : label(r);
    if (r.width == 4)
      storeLe32(out.data() + r.at, static_cast<uint32_t>(l));
    else
      storeLe64(out.data() + r.at, l);
    last = l;
    lastEnd = r.at + r.width;
  }
  return out;
}

}  // namespace

bool labelledMatches(const BothReferences& refs, std::span<const PatchControl> control,
                     std::span<const uint8_t> old, std::span<const uint8_t> newContent,
                     unsigned threads, std::vector<PatchControl>* matches, std::string* err) {
  const MovedOffsets moved(control, old.size());
  const TargetPlaces places(refs.old, old.size());
  const TargetMoves moves(
      moved, places, correctionsFor(control, old, newContent, refs.old, refs.now, moved, places));
  const std::vector<uint8_t> oldLabels = labelled(old, refs.old, [&moves](const Reference& r) {
    return r.target + static_cast<uint64_t>(moves.target(r.target).value_or(0));
  });
  const std::vector<uint8_t> newLabels =
      labelled(newContent, refs.now, [](const Reference& r) { return r.target; });
  SuffixIndex index;
  if (!buildSuffixIndex(oldLabels, &index, err)) return false;
  *matches = widened(scanForPatch(index, newLabels, threads));
  return true;
}

bool makeCarriedPatch(std::span<const PatchControl> control, std::span<const uint8_t> old,
                      std::span<const uint8_t> newContent, unsigned threads,
                      std::vector<uint8_t>* patch, std::string* err) {
  const BothReferences refs = findBothReferences(old, newContent);
  if (refs.old.empty()) {
    *err = "no references to carry: not an executable the finder knows";
    return false;
  }
  std::vector<PatchControl> matches;
  return labelledMatches(refs, control, old, newContent, threads, &matches, err) &&
         writeReferencePatch(refs, matches, old, newContent, threads, patch, err);
}

}  // namespace quorvane
