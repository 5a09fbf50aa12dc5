/*
 * Compares two names in one pass, cutting both views in step until a difference decides or one
 * runs out.
 */
#include "version_order.h"

namespace quorvane {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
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

}  // namespace

bool versionBefore(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    if (isDigit(a.front()) && isDigit(b.front())) {
      const std::string_view x = takeNumber(&a), y = takeNumber(&b);
      // Without leading zeros the longer number is the larger, so 9 precedes 10 and no length can
      // overflow.
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      continue;
    }
    if (a.front() != b.front())
      return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  // "1.01" and "1.1" both end up empty here, so neither comes before the other.
  return a.size() < b.size();
}

}  // namespace quorvane
