// Path joining and cleaning on arbitrary components (separated by NUL bytes).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "paths.h"

using namespace quorvane;

namespace {

// A clean path: no empty or "." component, ".." only at the start of a
// relative path, no trailing separator but for the root itself.
bool isClean(const std::string& p) {
  // Empty text is not clean, so the joined path is tested with this only when it is not empty.
  if (p.empty()) return false;
  if (p == "/" || p == ".") return true;
  const bool rooted = p[0] == '/';
  size_t i = rooted ? 1 : 0;
  // True while only ".." has been seen in a relative path: "../../a" passes, "a/.." and "/.." do
  // not.
  bool leading = !rooted;
  while (true) {
    const size_t end = p.find('/', i);
    const std::string part = p.substr(i, end == std::string::npos ? std::string::npos : end - i);
    // A trailing separator leaves an empty last part, so "a/" fails here, as "a//b" does in the
    // middle.
    if (part.empty() || part == ".") return false;
    if (part == "..") {
      if (!leading) return false;
    } else {
      leading = false;
    }
    if (end == std::string::npos) return true;
    i = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      // The sixth component ends at its NUL, and the bytes after it are left out of the join.
      if (parts.size() == 6) break;
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  std::vector<std::string_view> views(parts.begin(), parts.end());
  std::string joined;
  switch (views.size()) {
    case 1:
      joined = joinPath({views[0]});
      break;
    case 2:
      joined = joinPath({views[0], views[1]});
      break;
    case 3:
      joined = joinPath({views[0], views[1], views[2]});
      break;
    default:
      // Five or six components also land here, and just the first four are joined; the emptiness
      // check below looks at the same four.
      joined = joinPath({views[0], views[1], views[2], views[3]});
      break;
  }
  bool allEmpty = true;
  for (size_t k = 0; k < std::min<size_t>(views.size(), 4); ++k) allEmpty &= views[k].empty();
  if (allEmpty != joined.empty()) abort();
  if (!joined.empty() && (!isClean(joined) || cleanPath(joined) != joined)) abort();

  // The raw input, NUL bytes included, is also cleaned as one path, which must never come out
  // empty.
  const std::string whole(reinterpret_cast<const char*>(data), size);
  const std::string clean = cleanPath(whole);
  if (!isClean(clean) || cleanPath(clean) != clean) abort();
  return 0;
}
