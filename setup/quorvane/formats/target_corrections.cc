#include "target_corrections.h"

#include <algorithm>

#include "reference_fields.h"

namespace quorvane {

namespace {

constexpr size_t kMostVarintBytes = 10;

// The new file's reference at `at` when it has the shape of `r`.
const Reference* sameShapeAt(std::span<const Reference> refs, uint64_t at, const Reference& r) {
  auto it = std::lower_bound(refs.begin(), refs.end(), at,
                             [](const Reference& ref, uint64_t a) { return ref.at() < a; });
  if (it == refs.end() || it->at() != at || it->width() != r.width() ||
      it->relative() != r.relative() || it->negated() != r.negated() ||
      it->baseFromAt() != r.baseFromAt() || it->scale() != r.scale() || it->form() != r.form())
    return nullptr;
  return &*it;
}

// How far the target of `r` moved, as the new value `now` of its field
// (copied in `s`) tells; none where its base's move is unknown, or the
// field alone does not tell it (an ADRP's page, a page offset).
std::optional<int64_t> toldMove(const Reference& r, uint64_t was, uint64_t now, const Stretch& s,
                                const TargetMoves& guess) {
  if (r.form() == FieldForm::kPage || r.form() == FieldForm::kPageOffset) return std::nullopt;
  const uint64_t change = fieldChange(r, was, now);
  if (!r.relative()) return static_cast<int64_t>(change);
  const std::optional<int64_t> base = baseMove(r, s, guess);
  if (!base) return std::nullopt;
  const uint64_t distance = change * r.scale(), b = static_cast<uint64_t>(*base);
  return static_cast<int64_t>(r.negated() ? b - distance : b + distance);
}

// The ADRP before the page offset `r` (among `refs`, from `first` on)
// that names its target: the instruction whose page it completes.
const Reference* pageOf(std::span<const Reference>::iterator first,
                        std::span<const Reference>::iterator r) {
  for (auto q = r; q != first && r->at() - (q - 1)->at() <= 4 * kPageOffsetReach;) {
    --q;
    if (q->form() == FieldForm::kPage && q->target() == r->target()) return &*q;
  }
  return nullptr;
}

// How far the target of the page offset `r` moved, as its new value `now`
// and the new value `pageNow` of the ADRP `page` it completes (both
// copied in `s`) tell: the place it names in the page the ADRP names,
// the pages more or fewer than the guess crosses.
std::optional<int64_t> toldPageMove(const Reference& page, uint64_t pageWas, uint64_t pageNow,
                                    const Reference& r, uint64_t now, const Stretch& s,
                                    const TargetMoves& guess) {
  const std::optional<int64_t> target = targetMove(page, s, guess);
  if (!target) return std::nullopt;
  const std::optional<int64_t> predicted = valueMove(page, s, *target, guess);
  if (!predicted) return std::nullopt;
  const uint64_t pages = fieldChange(page, pageWas, pageNow) - static_cast<uint64_t>(*predicted);
  const uint64_t guessed = r.target() + static_cast<uint64_t>(*target);
  const uint64_t place = (guessed & ~uint64_t{0xfff}) + pages * 4096 + now * r.scale();
  return static_cast<int64_t>(place - r.target());
}

// Every place a copied reference tells a correction for, with it.
std::vector<std::pair<uint64_t, int64_t>> told(std::span<const PatchControl> control,
                                               std::span<const uint8_t> old,
                                               std::span<const uint8_t> newContent,
                                               std::span<const Reference> refs,
                                               std::span<const Reference> newRefs,
                                               const MovedOffsets& moved) {
  const TargetMoves guess(moved);
  std::vector<std::pair<uint64_t, int64_t>> out;
  const auto oldSize = static_cast<int64_t>(old.size());
  int64_t oldPos = 0;
  uint64_t newPos = 0;
  for (const PatchControl& c : control) {
    const int64_t shift = static_cast<int64_t>(newPos) - oldPos;
    const int64_t from = std::clamp<int64_t>(oldPos, 0, oldSize),
                  to = std::clamp<int64_t>(oldPos + c.diff, 0, oldSize);
    const Stretch stretch{static_cast<uint64_t>(from), static_cast<uint64_t>(to), shift};
    const auto first =
        std::lower_bound(refs.begin(), refs.end(), static_cast<uint64_t>(from),
                         [](const Reference& ref, uint64_t a) { return ref.at() < a; });
    for (auto r = first; r != refs.end() && static_cast<int64_t>(r->at() + r->width()) <= to; ++r) {
      const uint64_t at = r->at() + static_cast<uint64_t>(shift);
      const Reference* now = sameShapeAt(newRefs, at, *r);
      const std::optional<int64_t> was = moved.nearestShift(r->target());
      if (now == nullptr || !was) continue;
      const uint64_t valueWas = fieldValue(old.data() + r->at(), *r),
                     valueNow = fieldValue(newContent.data() + at, *r);
      std::optional<int64_t> move = toldMove(*r, valueWas, valueNow, stretch, guess);
      if (r->form() == FieldForm::kPageOffset) {
        const Reference* page = pageOf(first, r);
        const uint64_t pageAt = page != nullptr ? page->at() + static_cast<uint64_t>(shift) : 0;
        if (page != nullptr && sameShapeAt(newRefs, pageAt, *page) != nullptr)
          move = toldPageMove(*page, fieldValue(old.data() + page->at(), *page),
                              fieldValue(newContent.data() + pageAt, *page), *r, valueNow, stretch,
                              guess);
      }
      if (move) out.emplace_back(r->target(), *move - *was);
    }
    newPos += static_cast<uint64_t>(c.diff + c.extra);
    oldPos += c.diff + c.seek;
  }
  return out;
}

}  // namespace

std::vector<int64_t> correctionsFor(std::span<const PatchControl> control,
                                    std::span<const uint8_t> old,
                                    std::span<const uint8_t> newContent,
                                    std::span<const Reference> refs,
                                    std::span<const Reference> newRefs, const MovedOffsets& moved,
                                    const TargetPlaces& places) {
  std::vector<std::pair<uint64_t, int64_t>> votes =
      told(control, old, newContent, refs, newRefs, moved);
  std::sort(votes.begin(), votes.end());
  std::vector<int64_t> corrections(places.size(), 0);
  for (size_t i = 0; i < votes.size();) {
    // The votes for one place, by correction: the longest run wins.
    size_t end = i, best = i, bestRun = 0;
    for (size_t run = i; run < votes.size() && votes[run].first == votes[i].first;) {
      size_t next = run;
      while (next < votes.size() && votes[next] == votes[run]) ++next;
      if (next - run > bestRun) bestRun = next - run, best = run;
      end = run = next;
    }
    if (const size_t k = places.indexOf(votes[i].first); k != TargetPlaces::kNone)
      corrections[k] = votes[best].second;
    i = end;
  }
  return corrections;
}

std::vector<uint8_t> encodeCorrections(std::span<const int64_t> corrections) {
  std::vector<uint8_t> out;
  if (std::all_of(corrections.begin(), corrections.end(), [](int64_t c) { return c == 0; }))
    return out;
  out.reserve(corrections.size());
  for (const int64_t c : corrections) {
    uint64_t z = (static_cast<uint64_t>(c) << 1) ^ (c < 0 ? ~uint64_t{0} : 0);
    for (; z >= 0x80; z >>= 7) out.push_back(static_cast<uint8_t>(z | 0x80));
    out.push_back(static_cast<uint8_t>(z));
  }
  return out;
}

std::string decodeCorrections(std::span<const uint8_t> coded, size_t count,
                              const std::function<void(size_t, int64_t)>& each) {
  if (coded.empty()) return "";
  size_t at = 0, n = 0;
  while (at < coded.size()) {
    if (n == count) return "the target corrections hold more numbers than targets";
    uint64_t z = 0;
    for (size_t k = 0;; ++k) {
      if (k == kMostVarintBytes || at == coded.size() ||
          (k == kMostVarintBytes - 1 && coded[at] > 1))
        return "a target correction is cut short or runs past 64 bits";
      z |= static_cast<uint64_t>(coded[at] & 0x7f) << (7 * k);
      if ((coded[at++] & 0x80) == 0) break;
    }
    each(n++, static_cast<int64_t>((z >> 1) ^ (uint64_t{0} - (z & 1))));
  }
  if (n != count) return "the target corrections hold fewer numbers than targets";
  return "";
}

}  // namespace quorvane
