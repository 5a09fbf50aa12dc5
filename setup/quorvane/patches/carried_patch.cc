#include "carried_patch.h"

#include <functional>

#include "moved_references.h"
#include "patch_maker.h"
#include "reference_fields.h"
#include "suffix_index.h"
#include "target_corrections.h"

namespace quorvane {

namespace {

// In label space a short match elsewhere is more often chance (a common
// prologue, a run of calls to the same functions) than in the bytes, and
// the entries that go there and back cost more than the bytes they save: a
// wider margin than bsdiff's (measured on five Debian libraries, 12 gave the
// smallest patches of 8, 12, 16, 24 and 32).
constexpr int64_t kLabelledSwitchMargin = 12;

// Below this much old content (where bsdiff takes less than three
// seconds), the matching in label space is repeated while that makes the
// patch smaller, up to this many rounds, each another suffix sort of the
// old content: libcrypto's patch 13% smaller in three, made in about
// bsdiff's time; above it, once, in less than half of bsdiff's.
constexpr uint64_t kRepeatedMatchingBelow = uint64_t{6} << 20;
constexpr int kMostMatchingRounds = 3;

// `content` with the field of each of `refs` naming `label(ref)` as its
// form holds an absolute place (labelValue); one of a pair names the label
// of the other.
std::vector<uint8_t> labelled(std::span<const uint8_t> content, std::span<const Reference> refs,
                              const std::function<uint64_t(const Reference&)>& label) {
  std::vector<uint8_t> out(content.begin(), content.end());
  uint64_t last = 0;
  for (size_t i = 0; i < refs.size(); ++i) {
    const Reference& r = refs[i];
    const Reference* next = i + 1 < refs.size() ? &refs[i + 1] : nullptr;
    uint64_t l = 0;
    if (r.pairedWithPrevious() && i > 0 && refs[i - 1].at() + refs[i - 1].width() == r.at())
      l = last;
    else if (r.pairedWithNext() && next != nullptr && next->at() - (r.at() + r.width()) <= 8)
      l = label(*next);
    else
      l = label(r);
    storeFieldValue(out.data() + r.at(), r, labelValue(r, l));
    last = l;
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
    return r.target() + static_cast<uint64_t>(moves.target(r.target()).value_or(0));
  });
  const std::vector<uint8_t> newLabels =
      labelled(newContent, refs.now, [](const Reference& r) { return r.target(); });
  SuffixIndex index;
  if (!buildSuffixIndex(oldLabels, &index, err)) return false;
  *matches = widened(scanForPatch(index, newLabels, threads, kScanSegmentBytes, kScanOverlapBytes,
                                  kLabelledSwitchMargin));
  return true;
}

bool makeCarriedPatch(const BothReferences& refs, std::span<const PatchControl> control,
                      std::span<const uint8_t> old, std::span<const uint8_t> newContent,
                      unsigned threads, std::vector<PatchControl>* matches,
                      std::vector<uint8_t>* patch, std::string* err) {
  if (refs.old.empty()) {
    *err = "no references to carry: not an executable the finder knows";
    return false;
  }
  // Each round matches with the moves of the round before: where the
  // BSDIFF40 entries aligned a run of like entries (stubs, tables of
  // pointers) otherwise than the references say, the first round's moves
  // are wrong alike there, and the next round's are more often right.
  const int rounds = old.size() < kRepeatedMatchingBelow ? kMostMatchingRounds : 1;
  matches->assign(control.begin(), control.end());
  std::vector<PatchControl> next;
  std::vector<uint8_t> made;
  for (int round = 0; round < rounds; ++round) {
    if (!labelledMatches(refs, *matches, old, newContent, threads, &next, err) ||
        !writeReferencePatch(refs, next, old, newContent, threads, &made, err))
      return false;
    if (round > 0 && made.size() >= patch->size()) break;
    patch->swap(made);
    matches->swap(next);
  }
  return true;
}

bool makeCarriedPatch(std::span<const PatchControl> control, std::span<const uint8_t> old,
                      std::span<const uint8_t> newContent, unsigned threads,
                      std::vector<uint8_t>* patch, std::string* err) {
  std::vector<PatchControl> matches;
  return makeCarriedPatch(findBothReferences(old, newContent), control, old, newContent, threads,
                          &matches, patch, err);
}

}  // namespace quorvane
