#include "moved_references.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "byte_order.h"

namespace quorvane {

MovedOffsets::MovedOffsets(std::span<const PatchControl> control, uint64_t oldSize) {
  std::vector<Span> copied;
  int64_t oldPos = 0;
  uint64_t newPos = 0;
  for (const PatchControl& c : control) {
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

std::optional<int64_t> MovedOffsets::shift(uint64_t at) const {
  auto it = std::upper_bound(spans_.begin(), spans_.end(), at,
                             [](uint64_t a, const Span& s) { return a < s.start; });
  if (it == spans_.begin() || at >= (--it)->end) return std::nullopt;
  return it->shift;
}

std::optional<int64_t> MovedOffsets::nearestShift(uint64_t at) const {
  auto it = std::upper_bound(spans_.begin(), spans_.end(), at,
                             [](uint64_t a, const Span& s) { return a < s.start; });
  if (it != spans_.begin() && at < std::prev(it)->end) return std::prev(it)->shift;
  if (it != spans_.end()) return it->shift;
  if (it != spans_.begin()) return std::prev(it)->shift;
  return std::nullopt;
}

TargetMoves::TargetMoves(const MovedOffsets& moved, std::span<const uint64_t> places,
                         std::span<const int64_t> corrections)
    : moved_(&moved) {
  for (size_t k = 0; k < corrections.size() && k < places.size(); ++k)
    if (corrections[k] != 0) corrected_.emplace_back(places[k], corrections[k]);
}

std::optional<int64_t> TargetMoves::target(uint64_t place) const {
  std::optional<int64_t> move = moved_->nearestShift(place);
  if (!move) return move;
  auto it = std::lower_bound(corrected_.begin(), corrected_.end(), place,
                             [](const auto& c, uint64_t p) { return c.first < p; });
  if (it != corrected_.end() && it->first == place)
    *move = static_cast<int64_t>(static_cast<uint64_t>(*move) + static_cast<uint64_t>(it->second));
  return move;
}

std::optional<int64_t> valueMove(const Reference& r, int64_t shift, int64_t targetMove,
                                 const TargetMoves& moves) {
  if (!r.relative) return targetMove;
  const std::optional<int64_t> base = r.baseFromAt == r.width ? shift : moves.base(r.base());
  if (!base) return std::nullopt;
  const auto t = static_cast<uint64_t>(targetMove), b = static_cast<uint64_t>(*base);
  return static_cast<int64_t>(r.negated ? b - t : t - b);
}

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
  const auto first = static_cast<uint64_t>(std::max(stretchFrom, from - 7));
  auto r = std::lower_bound(refs.begin(), refs.end(), first,
                            [](const Reference& ref, uint64_t a) { return ref.at < a; });
  for (; r != refs.end() && static_cast<int64_t>(r->at) < to; ++r) {
    if (static_cast<int64_t>(r->at) < stretchFrom ||
        static_cast<int64_t>(r->at + r->width) > stretchTo ||
        static_cast<int64_t>(r->at + r->width) <= from)
      continue;
    const std::optional<int64_t> target = moves.target(r->target);
    if (!target) continue;
    const std::optional<int64_t> move = valueMove(*r, shift, *target, moves);
    if (!move) continue;
    uint8_t field[8];
    std::memcpy(field, old.data() + r->at, r->width);
    const auto by = static_cast<uint64_t>(*move);
    if (r->width == 4)
      storeLe32(field, loadLe32(field) + static_cast<uint32_t>(by));
    else
      storeLe64(field, loadLe64(field) + by);
    for (unsigned k = 0; k < r->width; ++k) {
      const int64_t o = static_cast<int64_t>(r->at) + k;
      if (o >= from && o < to) out[static_cast<size_t>(o - at)] = field[k];
    }
  }
}

}  // namespace quorvane
