#include "version_order.h"

namespace quorvane {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return !s.empty();
}

// The run of digits at the start of `s`, cut off it, without leading zeros.
std::string_view takeNumber(std::string_view* s) {
  size_t end = 0;
  while (end < s->size() && isDigit((*s)[end])) ++end;
  std::string_view number = s->substr(0, end);
  s->remove_prefix(end);
  while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
  return number;
}

// -1, 0 or 1 as `a` comes before, with or after `b`: runs of digits as
// numbers, other bytes by value, the one that ends first first.
int compareText(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    if (isDigit(a.front()) && isDigit(b.front())) {
      const std::string_view x = takeNumber(&a), y = takeNumber(&b);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
      continue;
    }
    if (a.front() != b.front())
      return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front()) ? -1 : 1;
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// The identifier before the next "." of a pre-release, cut off it.
std::string_view takeIdentifier(std::string_view* s) {
  const size_t dot = s->find('.');
  const std::string_view id = s->substr(0, dot);
  s->remove_prefix(dot == std::string_view::npos ? s->size() : dot + 1);
  return id;
}

// Pre-releases of one release: identifier by identifier, a number before
// what is none, fewer before more.
int comparePreRelease(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const std::string_view x = takeIdentifier(&a), y = takeIdentifier(&b);
    const bool xNumber = allDigits(x), yNumber = allDigits(y);
    if (xNumber != yNumber) return xNumber ? -1 : 1;
    if (const int c = compareText(x, y); c != 0) return c;
  }
  return a.empty() == b.empty() ? 0 : a.empty() ? -1 : 1;
}

}  // namespace

bool versionBefore(std::string_view a, std::string_view b) {
  const size_t aCut = a.find_first_of("-~"), bCut = b.find_first_of("-~");
  if (const int c = compareText(a.substr(0, aCut), b.substr(0, bCut)); c != 0) return c < 0;
  const bool aPre = aCut != std::string_view::npos, bPre = bCut != std::string_view::npos;
  if (aPre != bPre) return aPre;
  return aPre && comparePreRelease(a.substr(aCut + 1), b.substr(bCut + 1)) < 0;
}

}  // namespace quorvane
