/*
 * Predicts how the bytes of an old file look once copied to their new places, with the references
 * in them adjusted. MovedOffsets turns a patch's control entries into spans of old offsets, each
 * with its shift. TargetPlaces numbers the distinct places that references point to, and
 * TargetMoves keeps one move per number, first guessed from the spans and then corrected.
 * predictStretch() copies a window of old content and adds to each reference field the change that
 * valueMove() derives from the moves of its target and base.
 */
#include "moved_references.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "reference_fields.h"

namespace quorvane {

namespace {

// The bits set in `x`, counted inline: std::popcount is a library call in
// a build for every x86-64, and the lookups of every reference make it.
size_t bitsSet(uint64_t x) {
  // Sums bits in pairs, then in fours, then in bytes; the multiplication gathers all eight byte
  // counts in the top byte.
  x -= (x >> 1) & 0x5555555555555555;
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0f;
  return static_cast<size_t>((x * 0x0101010101010101) >> 56);
}

}  // namespace

// Builds sorted spans that don't overlap, which the binary searches below need. Entries of diff
// 100, extra 20, seek -30 and then diff 50 copy old 0..100 with shift 0 and old 70..120 with shift
// 120 - 70 = 50; the second is cut to 100..120, as the first already covers the rest.
MovedOffsets::MovedOffsets(std::span<const PatchControl> control, uint64_t oldSize)
    : oldSize_(oldSize) {
  std::vector<Span> copied;
  int64_t oldPos = 0;
  uint64_t newPos = 0;
  for (const PatchControl& c : control) {
    // A seek can leave the old position outside the file, so the range is clamped; the shift still
    // comes from the unclamped positions and stays right for the bytes that remain.
    const int64_t from = std::clamp<int64_t>(oldPos, 0, static_cast<int64_t>(oldSize));
    const int64_t to = std::clamp<int64_t>(oldPos + c.diff, 0, static_cast<int64_t>(oldSize));
    if (to > from)
      copied.push_back({static_cast<uint64_t>(from), static_cast<uint64_t>(to),
                        static_cast<int64_t>(newPos) - oldPos});
    newPos += static_cast<uint64_t>(c.diff + c.extra);
    oldPos += c.diff + c.seek;
  }
  std::stable_sort(copied.begin(), copied.end(),
                   [](const Span& a, const Span& b) { return a.start < b.start; });
  uint64_t covered = 0;
  for (const Span& s : copied) {
    if (s.end <= covered) continue;
    spans_.push_back({std::max(s.start, covered), s.end, s.shift});
    covered = s.end;
  }
}

// Ends are exclusive, and an offset that no entry copied has no shift.
std::optional<int64_t> MovedOffsets::shift(uint64_t at) const {
  auto it = std::upper_bound(spans_.begin(), spans_.end(), at,
                             [](uint64_t a, const Span& s) { return a < s.start; });
  if (it == spans_.begin() || at >= (--it)->end) return std::nullopt;
  return it->shift;
}

namespace {

// nearestShift() of `at`, where `after` is the first span that starts past it.
template <typename It>
std::optional<int64_t> nearestOf(It begin, It after, It end, uint64_t at) {
  // A span that holds `at` wins; in a gap the following span is taken, however close the preceding
  // one is, and the preceding one only when none follows.
  if (after != begin && at < std::prev(after)->end) return std::prev(after)->shift;
  if (after != end) return after->shift;
  if (after != begin) return std::prev(after)->shift;
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> MovedOffsets::nearestShift(uint64_t at) const {
  auto it = std::upper_bound(spans_.begin(), spans_.end(), at,
                             [](uint64_t a, const Span& s) { return a < s.start; });
  return nearestOf(spans_.begin(), it, spans_.end(), at);
}

// The position only moves forward, so one walk must be asked in ascending order of `at`; in return
// a whole pass costs one run over the spans.
std::optional<int64_t> MovedOffsets::Walk::nearestShift(uint64_t at) {
  while (after_ < spans_.size() && spans_[after_].start <= at) ++after_;
  return nearestOf(spans_.begin(), spans_.begin() + static_cast<ptrdiff_t>(after_), spans_.end(),
                   at);
}

// One bit per old offset makes duplicates collapse by themselves. Places at or past the old size
// have no bit and go to a sorted list, numbered after all the others.
TargetPlaces::TargetPlaces(std::span<const Reference> refs, uint64_t oldSize)
    : oldSize_(oldSize), bits_(static_cast<size_t>(oldSize / 64 + 1)) {
  for (const Reference& r : refs) {
    if (r.target() < oldSize)
      bits_[static_cast<size_t>(r.target() / 64)] |= uint64_t{1} << (r.target() % 64);
    else
      beyond_.push_back(r.target());
  }
  std::sort(beyond_.begin(), beyond_.end());
  beyond_.erase(std::unique(beyond_.begin(), beyond_.end()), beyond_.end());
  before_.resize(bits_.size() / 8 + 1);
  for (size_t w = 0; w < bits_.size(); ++w) {
    // A running count every eight words, taken before the word's own bits are added, bounds what
    // indexOf() has to count.
    if (w % 8 == 0) before_[w / 8] = static_cast<uint32_t>(count_);
    count_ += bitsSet(bits_[w]);
  }
  count_ += beyond_.size();
}

// The number of a place is how many places lie below it. For 1000, bit 40 of word 15, that is the
// stored count for word 8, plus the bits of words 8 to 14, plus the low 40 bits of word 15.
size_t TargetPlaces::indexOf(uint64_t place) const {
  if (place >= oldSize_) {
    const auto it = std::lower_bound(beyond_.begin(), beyond_.end(), place);
    if (it == beyond_.end() || *it != place) return kNone;
    return count_ - beyond_.size() + static_cast<size_t>(it - beyond_.begin());
  }
  const auto w = static_cast<size_t>(place / 64);
  const uint64_t bit = uint64_t{1} << (place % 64);
  if ((bits_[w] & bit) == 0) return kNone;
  size_t k = before_[w / 8];
  for (size_t v = w / 8 * 8; v < w; ++v) k += bitsSet(bits_[v]);
  return k + bitsSet(bits_[w] & (bit - 1));
}

std::vector<uint64_t> TargetPlaces::list() const {
  std::vector<uint64_t> places;
  places.reserve(count_);
  forEach([&places](uint64_t p) { places.push_back(p); });
  return places;
}

// The moves stand in the order of indexOf(), and so must `corrections`; surplus ones are ignored.
// A guess that is missing or does not fit 32 bits is stored as kUnknown.
TargetMoves::TargetMoves(const MovedOffsets& moved, const TargetPlaces& places,
                         std::span<const int64_t> corrections)
    : moved_(&moved), places_(&places), moves_(places.size()) {
  size_t k = 0;
  MovedOffsets::Walk walk(moved);  // the places come in order
  places.forEach([&](uint64_t p) {
    const std::optional<int64_t> guess = walk.nearestShift(p);
    moves_[k++] =
        guess && *guess > kUnknown && *guess <= INT32_MAX ? static_cast<int32_t>(*guess) : kUnknown;
  });
  for (size_t c = 0; c < corrections.size() && c < moves_.size(); ++c) correct(c, corrections[c]);
}

// An unknown move stays unknown whatever the correction. The sum is made unsigned because a
// correction may be any 64-bit value and signed overflow is undefined.
void TargetMoves::correct(size_t k, int64_t correction) {
  if (moves_[k] == kUnknown) return;
  const auto move = static_cast<int64_t>(static_cast<uint64_t>(int64_t{moves_[k]}) +
                                         static_cast<uint64_t>(correction));
  moves_[k] = move > kUnknown && move <= INT32_MAX ? static_cast<int32_t>(move) : kUnknown;
}

std::optional<int64_t> TargetMoves::target(uint64_t place) const {
  const size_t k = places_ != nullptr ? places_->indexOf(place) : TargetPlaces::kNone;
  // A place without a number still gets the uncorrected guess from the spans.
  if (k == TargetPlaces::kNone) return moved_->nearestShift(place);
  if (moves_[k] == kUnknown) return std::nullopt;
  return moves_[k];
}

// A target inside the stretch moves with it for certain, so no guess is consulted.
std::optional<int64_t> targetMove(const Reference& r, const Stretch& s, const TargetMoves& moves) {
  if (s.holds(r.target())) return s.shift;
  return moves.target(r.target());
}

std::optional<int64_t> baseMove(const Reference& r, const Stretch& s, const TargetMoves& moves) {
  // An instruction's immediate counts from the instruction itself.
  const bool own = r.baseFromAt() == r.width() || r.form() != FieldForm::kBytes;
  return own ? s.shift : moves.base(r.base());
}

// Gives what to add to the stored value, in the field's own units, not the new value itself.
std::optional<int64_t> valueMove(const Reference& r, const Stretch& s, int64_t targetMove,
                                 const TargetMoves& moves) {
  // Only the low 12 bits count, so the change can be negative for a forward move: target 0x1ff8
  // moved by 0x10 at scale 8 goes from 511 to 1, a change of -510.
  if (r.form() == FieldForm::kPageOffset) {
    const auto units = [&r](uint64_t place) {
      return static_cast<int64_t>((place & 0xfff) / r.scale());
    };
    return units(r.target() + static_cast<uint64_t>(targetMove)) - units(r.target());
  }
  if (!r.relative()) return targetMove;
  const std::optional<int64_t> base = baseMove(r, s, moves);
  if (!base) return std::nullopt;
  // Page distances change by whole pages crossed, by the target less by the instruction, not by
  // the bytes moved.
  if (r.form() == FieldForm::kPage)
    return static_cast<int64_t>(static_cast<uint64_t>(pagesCrossed(r.target(), targetMove)) -
                                static_cast<uint64_t>(pagesCrossed(r.at(), *base)));
  const auto t = static_cast<uint64_t>(targetMove), b = static_cast<uint64_t>(*base);
  // With the target moved by 64, the base by 16 and a scale of 4, the value grows by (64 - 16) / 4
  // = 12.
  const auto distance = static_cast<int64_t>(r.negated() ? b - t : t - b);
  return r.scale() > 1 ? distance / r.scale() : distance;
}

// `refs` must be sorted by position. Window bytes that fall outside the old content come out as 0,
// and a reference whose move is unknown keeps its old bytes.
void predictStretch(std::span<const uint8_t> old, int64_t stretchAt, uint64_t length, int64_t shift,
                    std::span<const Reference> refs, const TargetMoves& moves, uint64_t window,
                    std::span<uint8_t> out) {
  const auto oldSize = static_cast<int64_t>(old.size());
  const int64_t at = stretchAt + static_cast<int64_t>(window);  // the window's old position
  const int64_t end = at + static_cast<int64_t>(out.size());
  const int64_t from = std::clamp(at, int64_t{0}, oldSize),
                to = std::clamp(end, int64_t{0}, oldSize);
  std::fill(out.begin(), out.end(), uint8_t{0});
  if (to > from)
    std::memcpy(out.data() + (from - at), old.data() + from, static_cast<size_t>(to - from));
  // The references wholly inside the stretch (and the old content) that
  // reach into the window: a field that a window's edge cuts is rewritten
  // whole and its part in the window kept.
  const int64_t stretchFrom = std::clamp(stretchAt, int64_t{0}, oldSize);
  const int64_t stretchTo =
      std::clamp(stretchAt + static_cast<int64_t>(length), int64_t{0}, oldSize);
  const Stretch stretch{static_cast<uint64_t>(stretchFrom), static_cast<uint64_t>(stretchTo),
                        shift};
  // A field has at most 8 bytes, so one that starts 7 before the window can still reach its first
  // byte.
  const auto first = static_cast<uint64_t>(std::max(stretchFrom, from - 7));
  auto r = std::lower_bound(refs.begin(), refs.end(), first,
                            [](const Reference& ref, uint64_t a) { return ref.at() < a; });
  for (; r != refs.end() && static_cast<int64_t>(r->at()) < to; ++r) {
    if (static_cast<int64_t>(r->at()) < stretchFrom ||
        static_cast<int64_t>(r->at() + r->width()) > stretchTo ||
        static_cast<int64_t>(r->at() + r->width()) <= from)
      continue;
    const std::optional<int64_t> target = targetMove(*r, stretch, moves);
    if (!target) continue;
    const std::optional<int64_t> move = valueMove(*r, stretch, *target, moves);
    if (!move) continue;
    uint8_t field[8];
    // Read from the old content, as `out` may hold only part of the field; the result is then the
    // same wherever the windows are cut.
    std::memcpy(field, old.data() + r->at(), r->width());
    storeFieldValue(field, *r, fieldValue(field, *r) + static_cast<uint64_t>(*move));
    for (unsigned k = 0; k < r->width(); ++k) {
      const int64_t o = static_cast<int64_t>(r->at()) + k;
      if (o >= from && o < to) out[static_cast<size_t>(o - at)] = field[k];
    }
  }
}

}  // namespace quorvane
