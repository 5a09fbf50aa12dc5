#include "reference_finding.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace quorvane {

AddressMap::AddressMap(std::vector<PlacedSection> sections) : byAddr_(std::move(sections)) {
  // A section reaching past what a reference holds is none a reference
  // names.
  std::erase_if(byAddr_, [](const PlacedSection& s) {
    return s.size == 0 || s.offset >= kMostReferencePlace ||
           s.size > kMostReferencePlace - s.offset;
  });
  byOffset_ = byAddr_;
  std::stable_sort(byAddr_.begin(), byAddr_.end(),
                   [](const PlacedSection& a, const PlacedSection& b) { return a.addr < b.addr; });
  std::stable_sort(
      byOffset_.begin(), byOffset_.end(),
      [](const PlacedSection& a, const PlacedSection& b) { return a.offset < b.offset; });
}

const PlacedSection* AddressMap::sectionOf(uint64_t addr) const {
  auto it = std::upper_bound(byAddr_.begin(), byAddr_.end(), addr,
                             [](uint64_t a, const PlacedSection& s) { return a < s.addr; });
  if (it == byAddr_.begin()) return nullptr;
  const PlacedSection& s = *--it;
  return addr - s.addr < s.size ? &s : nullptr;
}

std::optional<uint64_t> AddressMap::offsetOf(uint64_t addr, bool code) const {
  const PlacedSection* s = sectionOf(addr);
  if (s == nullptr || (code && !s->code)) return std::nullopt;
  return s->offset + (addr - s->addr);
}

const PlacedSection* AddressMap::holding(uint64_t at) const {
  auto it = std::upper_bound(byOffset_.begin(), byOffset_.end(), at,
                             [](uint64_t a, const PlacedSection& s) { return a < s.offset; });
  if (it == byOffset_.begin()) return nullptr;
  const PlacedSection& s = *--it;
  return at - s.offset < s.size && s.bytes ? &s : nullptr;
}

void addRelative(std::vector<Reference>* out, uint64_t at, uint64_t target, uint64_t base,
                 bool negated, uint8_t scale) {
  const auto from = static_cast<int64_t>(base - at);
  if (from < INT32_MIN || from > INT32_MAX || !fitsReference(at, target)) return;
  out->push_back({at, target, static_cast<int32_t>(from), 4, true, negated});
  if (scale != 1) out->back().setScale(scale);
}

void addAbsolute(std::vector<Reference>* out, uint64_t at, uint64_t target, uint8_t width) {
  if (!fitsReference(at, target)) return;
  out->push_back({at, target, 0, width, false});
}

void sortAndDropOverlaps(std::vector<Reference>* refs) {
  // Sorted in place (no buffer of their size), every field compared: the
  // order is the same on every host.
  const auto order = [](const Reference& a, const Reference& b) {
    if (a.at() != b.at()) return a.at() < b.at();
    const auto key = [](const Reference& r) {
      return std::tuple(r.width(), r.target(), r.baseFromAt(), r.scale(), r.relative(), r.negated(),
                        r.pairedWithPrevious(), r.pairedWithNext(), r.form());
    };
    return key(a) < key(b);
  };
  // The finders' tables each give their references in order: the runs are
  // merged, each merge only over where the two interleave (a table's run
  // mostly lies apart from the others, in its own section), its buffer the
  // smaller part's; where they are many (a file's tables out of order),
  // sorted whole.
  constexpr size_t kMostRuns = 64;
  std::vector<size_t> runs;
  for (size_t i = 1; i < refs->size() && runs.size() <= kMostRuns; ++i)
    if (order((*refs)[i], (*refs)[i - 1])) runs.push_back(i);
  if (runs.size() > kMostRuns) {
    std::sort(refs->begin(), refs->end(), order);
  } else {
    runs.push_back(refs->size());
    for (size_t k = 0; k + 1 < runs.size(); ++k) {
      const auto mid = refs->begin() + static_cast<ptrdiff_t>(runs[k]);
      const auto end = refs->begin() + static_cast<ptrdiff_t>(runs[k + 1]);
      std::inplace_merge(std::upper_bound(refs->begin(), mid, *mid, order), mid,
                         std::lower_bound(mid, end, *(mid - 1), order), order);
    }
  }
  uint64_t next = 0;
  size_t kept = 0;
  for (const Reference& r : *refs) {
    if (r.at() < next) continue;
    (*refs)[kept++] = r;
    next = r.at() + r.width();
  }
  refs->resize(kept);
}

}  // namespace quorvane
