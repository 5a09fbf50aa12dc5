#include "paths.h"

#include <vector>

#include "sys.h"

namespace quorvane {

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += kPathSeparator;
    joined += part;
  }
  if (joined.empty()) return joined;
  return cleanPath(joined);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == kPathSeparator;
  // Components kept so far; `fixed` of them at the front are ".." that can't
  // be taken back because the path is relative and climbs above its start.
  std::vector<std::string_view> kept;
  size_t fixed = 0;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find(kPathSeparator, i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.size() > fixed) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
        ++fixed;
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string clean;
  if (rooted) clean += kPathSeparator;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) clean += kPathSeparator;
    clean += kept[k];
  }
  if (clean.empty()) return ".";
  return clean;
}

}  // namespace quorvane
