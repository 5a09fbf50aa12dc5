#include "patch_maker.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "workers.h"

namespace quorvane {

namespace {

// Lookups of consecutive positions run side by side in groups that grow up
// to this size as long as the scan keeps looking up the next position.
constexpr size_t kMaxLookups = 64;

// Where the scan stands between two control entries: the next position to
// look up from (and the last match found), and the alignment it carries.
struct ScanState {
  int64_t scan = 0, len = 0, pos = 0;
  int64_t lastScan = 0, lastPos = 0, lastOffset = 0;
  bool operator==(const ScanState&) const = default;
};

// The longest matches of the new content's positions, looked up a group at
// a time ahead of the scan when it asks for consecutive positions.
class Lookups {
 public:
  Lookups(const SuffixIndex& index, std::span<const uint8_t> content)
      : index_(index), content_(content) {}

  Match at(int64_t p) {
    if (p >= from_ && p < from_ + static_cast<int64_t>(count_)) return found_[p - from_];
    const size_t want =
        p == from_ + static_cast<int64_t>(count_) ? std::min(count_ * 2, kMaxLookups) : 1;
    count_ = std::min(std::max<size_t>(want, 1), static_cast<size_t>(content_.size() - p));
    from_ = p;
    longestMatches(index_, content_, p, count_, found_);
    return found_[0];
  }

 private:
  const SuffixIndex& index_;
  std::span<const uint8_t> content_;
  int64_t from_ = 0;
  size_t count_ = 0;
  Match found_[kMaxLookups];
};

// Takes the scan from `st` to its next control entry, leaving an alignment
// for one that matches `margin` bytes more.
PatchControl nextEntry(std::span<const uint8_t> oldContent, std::span<const uint8_t> newContent,
                       Lookups* lookups, int64_t margin, ScanState* st) {
  const uint8_t* old = oldContent.data();
  const uint8_t* neu = newContent.data();
  const auto oldSize = static_cast<int64_t>(oldContent.size());
  const auto newSize = static_cast<int64_t>(newContent.size());
  auto& [scan, len, pos, lastScan, lastPos, lastOffset] = *st;
  while (true) {
    // Onwards from the last match, to where an alignment other than the
    // current one matches clearly better, or the current one matches
    // exactly again.
    int64_t oldScore = 0;
    int64_t scored = scan += len;
    for (; scan < newSize; ++scan) {
      const Match m = lookups->at(scan);
      len = m.length;
      pos = m.pos;
      for (; scored < scan + len; ++scored)
        if (scored + lastOffset < oldSize && old[scored + lastOffset] == neu[scored]) ++oldScore;
      if ((len == oldScore && len != 0) || len > oldScore + margin) break;
      if (scan + lastOffset < oldSize && old[scan + lastOffset] == neu[scan]) --oldScore;
    }
    if (len == oldScore && scan != newSize) continue;

    // The last alignment, carried forwards while at least half matches.
    int64_t lenForward = 0;
    for (int64_t i = 0, same = 0, best = 0; lastScan + i < scan && lastPos + i < oldSize;) {
      if (old[lastPos + i] == neu[lastScan + i]) ++same;
      ++i;
      if (same * 2 - i > best * 2 - lenForward) {
        best = same;
        lenForward = i;
      }
    }
    // The new alignment, carried backwards the same way.
    int64_t lenBack = 0;
    if (scan < newSize) {
      for (int64_t i = 1, same = 0, best = 0; scan >= lastScan + i && pos >= i; ++i) {
        if (old[pos - i] == neu[scan - i]) ++same;
        if (same * 2 - i > best * 2 - lenBack) {
          best = same;
          lenBack = i;
        }
      }
    }
    // Where they overlap, the split that keeps the most equal bytes.
    if (lastScan + lenForward > scan - lenBack) {
      const int64_t overlap = (lastScan + lenForward) - (scan - lenBack);
      int64_t same = 0, best = 0, split = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (neu[lastScan + lenForward - overlap + i] == old[lastPos + lenForward - overlap + i])
          ++same;
        if (neu[scan - lenBack + i] == old[pos - lenBack + i]) --same;
        if (same > best) {
          best = same;
          split = i + 1;
        }
      }
      lenForward += split - overlap;
      lenBack -= split;
    }

    const PatchControl entry{lenForward, (scan - lenBack) - (lastScan + lenForward),
                             (pos - lenBack) - (lastPos + lenForward)};
    lastScan = scan - lenBack;
    lastPos = pos - lenBack;
    lastOffset = pos - scan;
    return entry;
  }
}

// A segment's scan: its entries, and the states after those near its
// ends, where it is joined to its neighbours. (The states in between would
// cost twice the entries' memory and are never met.)
struct Segment {
  int64_t from = 0, until = 0;
  std::vector<ScannedControl> entries;
  std::vector<ScanState> head;  // after entries 0, 1, ...: up to the previous overlap's reach
  std::vector<ScanState> tail;  // after entries tailFrom, ...: from `until` on
  size_t tailFrom = 0;
};

ScannedControl narrowed(const PatchControl& c) {
  return {static_cast<int32_t>(c.diff), static_cast<int32_t>(c.extra),
          static_cast<int32_t>(c.seek)};
}

// Scans a segment from a fresh start (no alignment yet but the identity)
// until the first entry past its end and the overlap.
void scanSegment(const SuffixIndex& index, std::span<const uint8_t> newContent, int64_t overlap,
                 int64_t margin, Segment* seg) {
  Lookups lookups(index, newContent);
  ScanState st{seg->from, 0, 0, seg->from, seg->from, 0};
  const auto newSize = static_cast<int64_t>(newContent.size());
  // The previous segment's scan stops at its first state past this one's
  // start and its overlap: the states it may share with this one lie before
  // that. (Where this scan's entries run past it in other steps, they are
  // not met, and the joining scans on until they are.)
  const int64_t headUntil = seg->from + overlap;
  while (st.scan < newSize && (seg->entries.empty() || st.scan < seg->until + overlap)) {
    seg->entries.push_back(narrowed(nextEntry(index.old, newContent, &lookups, margin, &st)));
    if (seg->head.empty() || seg->head.back().scan < headUntil) seg->head.push_back(st);
    if (st.scan >= seg->until) {
      if (seg->tail.empty()) seg->tailFrom = seg->entries.size() - 1;
      seg->tail.push_back(st);
    }
  }
}

// Where `states` hold `st`, or -1.
int64_t stateIn(const std::vector<ScanState>& states, const ScanState& st) {
  const auto it = std::lower_bound(states.begin(), states.end(), st.scan,
                                   [](const ScanState& s, int64_t scan) { return s.scan < scan; });
  return it != states.end() && *it == st ? it - states.begin() : -1;
}

}  // namespace

std::vector<ScannedControl> scanForPatch(const SuffixIndex& index,
                                         std::span<const uint8_t> newContent, unsigned threads,
                                         uint64_t segmentBytes, uint64_t overlapBytes,
                                         int64_t switchMargin) {
  const auto newSize = static_cast<int64_t>(newContent.size());
  const auto step = static_cast<int64_t>(std::max<uint64_t>(segmentBytes, 1));
  const auto overlap = static_cast<int64_t>(std::max<uint64_t>(overlapBytes, 1));
  std::vector<Segment> segs;
  for (int64_t from = 0; from < newSize || segs.empty(); from += step)
    segs.push_back({from, std::min(from + step, newSize), {}, {}, {}, 0});
  if (threads <= 1 || segs.size() == 1) {
    segs.resize(1);
    segs[0].until = newSize;
  }

  std::atomic<size_t> next{0};
  runOnWorkers(std::min<unsigned>(threads, static_cast<unsigned>(segs.size())), [&] {
    for (size_t k; (k = next++) < segs.size();)
      scanSegment(index, newContent, overlap, switchMargin, &segs[k]);
  });

  // Joined in order: each segment's entries up to the state the next one
  // reached too, then the next one's from there. Where no such state turns
  // up, the scan goes on here, one entry at a time, until it meets one.
  // The joined entries take their room once; it fills as the segments are
  // let go of.
  size_t total = 0;
  for (const Segment& seg : segs) total += seg.entries.size();
  std::vector<ScannedControl> entries;
  entries.reserve(total);
  entries.assign(segs[0].entries.begin(), segs[0].entries.end());
  // The joined scan's last states: `states[i]` is the state after entry
  // `statesFrom + i`.
  std::vector<ScanState> states = std::move(segs[0].tail);
  size_t statesFrom = segs[0].tailFrom;
  segs[0] = {};
  Lookups lookups(index, newContent);
  for (size_t k = 1; k < segs.size(); ++k) {
    int64_t meet = -1;
    size_t at = entries.size();
    for (size_t i = 0; i < states.size() && meet < 0; ++i) {
      if (states[i].scan < segs[k].from) continue;
      meet = stateIn(segs[k].head, states[i]);
      at = statesFrom + i + 1;
    }
    while (meet < 0 && !states.empty() && states.back().scan < newSize) {
      ScanState st = states.back();
      entries.push_back(narrowed(nextEntry(index.old, newContent, &lookups, switchMargin, &st)));
      states.push_back(st);
      // A state past this segment may be met in a later one.
      while (k + 1 < segs.size() && st.scan >= segs[k + 1].from) segs[k++] = {};
      meet = stateIn(segs[k].head, st);
      at = entries.size();
    }
    if (meet < 0) break;  // the scan here reached the end
    Segment seg = std::move(segs[k]);
    const auto rest = static_cast<size_t>(meet) + 1;
    entries.resize(at);
    entries.insert(entries.end(), seg.entries.begin() + static_cast<int64_t>(rest),
                   seg.entries.end());
    // The states from the met one on, numbered as the joined entries are.
    const size_t keepFrom = std::max(seg.tailFrom, static_cast<size_t>(meet));
    states.assign(seg.tail.begin() + static_cast<int64_t>(keepFrom - seg.tailFrom), seg.tail.end());
    statesFrom = at - 1 + (keepFrom - static_cast<size_t>(meet));
  }
  return entries;
}

std::vector<PatchControl> widened(std::span<const ScannedControl> entries) {
  std::vector<PatchControl> control(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    control[i] = {entries[i].diff, entries[i].extra, entries[i].seek};
  return control;
}

bool makePatch(SuffixIndex index, std::span<const uint8_t> newContent, unsigned threads,
               std::vector<uint8_t>* patch, std::string* err, std::vector<PatchControl>* entries) {
  if (newContent.size() >= kMaxPatchedBytes) {
    *err = "larger than a patch can be made for";
    return false;
  }
  std::vector<ScannedControl> scanned = scanForPatch(index, newContent, threads);
  const std::span<const uint8_t> old = index.old;
  // The sorted suffixes are done with: their memory goes before the entries
  // are widened and the blocks compressed.
  index = SuffixIndex{};
  std::vector<PatchControl> control = widened(scanned);
  scanned = {};
  if (!writePatch(control, old, newContent, threads, patch, err)) return false;
  if (entries != nullptr) *entries = std::move(control);
  return true;
}

}  // namespace quorvane
