#include "patch_maker.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "workers.h"

namespace quorvane {

namespace {

// How far past its end a segment's scan goes, looking for a state the next
// segment's scan reached too, before the rest is left to the joining.
constexpr int64_t kOverlap = int64_t{1} << 16;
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

// Takes the scan from `st` to its next control entry.
PatchControl nextEntry(std::span<const uint8_t> oldContent, std::span<const uint8_t> newContent,
                       Lookups* lookups, ScanState* st) {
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
      if ((len == oldScore && len != 0) || len > oldScore + 8) break;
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

// A segment's scan: its entries, and the state after each.
struct Segment {
  int64_t from = 0, until = 0;
  std::vector<PatchControl> entries;
  std::vector<ScanState> states;
};

// Scans a segment from a fresh start (no alignment yet but the identity)
// until the first entry past its end and the overlap.
void scanSegment(const SuffixIndex& index, std::span<const uint8_t> newContent, Segment* seg) {
  Lookups lookups(index, newContent);
  ScanState st{seg->from, 0, 0, seg->from, seg->from, 0};
  const auto newSize = static_cast<int64_t>(newContent.size());
  while (st.scan < newSize && (seg->states.empty() || st.scan < seg->until + kOverlap)) {
    seg->entries.push_back(nextEntry(index.old, newContent, &lookups, &st));
    seg->states.push_back(st);
  }
}

// Where `seg`'s scan reached `st`, or -1.
int64_t stateIn(const Segment& seg, const ScanState& st) {
  const auto it = std::lower_bound(seg.states.begin(), seg.states.end(), st.scan,
                                   [](const ScanState& s, int64_t scan) { return s.scan < scan; });
  return it != seg.states.end() && *it == st ? it - seg.states.begin() : -1;
}

}  // namespace

std::vector<PatchControl> scanForPatch(const SuffixIndex& index,
                                       std::span<const uint8_t> newContent, unsigned threads,
                                       uint64_t segmentBytes) {
  const auto newSize = static_cast<int64_t>(newContent.size());
  const auto step = static_cast<int64_t>(std::max<uint64_t>(segmentBytes, 1));
  std::vector<Segment> segs;
  for (int64_t from = 0; from < newSize || segs.empty(); from += step)
    segs.push_back({from, std::min(from + step, newSize), {}, {}});
  if (threads <= 1 || segs.size() == 1) {
    segs.resize(1);
    segs[0].until = newSize;
  }

  std::atomic<size_t> next{0};
  runOnWorkers(std::min<unsigned>(threads, static_cast<unsigned>(segs.size())), [&] {
    for (size_t k; (k = next++) < segs.size();) scanSegment(index, newContent, &segs[k]);
  });

  // Joined in order: each segment's entries up to the state the next one
  // reached too, then the next one's from there. Where no such state turns
  // up, the scan goes on here, one entry at a time, until it meets one.
  Segment joined = std::move(segs[0]);
  Lookups lookups(index, newContent);
  for (size_t k = 1; k < segs.size(); ++k) {
    int64_t meet = -1;
    size_t at = joined.states.size();
    for (size_t i = 0; i < joined.states.size() && meet < 0; ++i) {
      if (joined.states[i].scan < segs[k].from) continue;
      meet = stateIn(segs[k], joined.states[i]);
      at = i + 1;
    }
    while (meet < 0 && !joined.states.empty() && joined.states.back().scan < newSize) {
      ScanState st = joined.states.back();
      joined.entries.push_back(nextEntry(index.old, newContent, &lookups, &st));
      joined.states.push_back(st);
      // A state past this segment may be met in a later one.
      while (k + 1 < segs.size() && st.scan >= segs[k + 1].from) ++k;
      meet = stateIn(segs[k], st);
      at = joined.states.size();
    }
    if (meet < 0) break;  // the scan here reached the end
    joined.entries.resize(at);
    joined.states.resize(at);
    const auto rest = static_cast<size_t>(meet) + 1;
    joined.entries.insert(joined.entries.end(), segs[k].entries.begin() + rest,
                          segs[k].entries.end());
    joined.states.insert(joined.states.end(), segs[k].states.begin() + rest, segs[k].states.end());
    segs[k] = {};
  }
  return joined.entries;
}

bool makePatch(SuffixIndex index, std::span<const uint8_t> newContent, unsigned threads,
               std::vector<uint8_t>* patch, std::string* err) {
  if (newContent.size() >= kMaxPatchedBytes) {
    *err = "larger than a patch can be made for";
    return false;
  }
  const std::vector<PatchControl> control = scanForPatch(index, newContent, threads);
  const std::span<const uint8_t> old = index.old;
  // The sorted suffixes are done with: their memory goes before the blocks
  // are compressed.
  index = SuffixIndex{};
  return writePatch(control, old, newContent, threads, patch, err);
}

}  // namespace quorvane
