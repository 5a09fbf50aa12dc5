#include "paths.h"

#include <algorithm>
#include <vector>

namespace quorvane {

namespace {

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

bool isDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The length of the volume name in front of `path`: "C:", or "\\server\share"
// with both names non-empty; 0 on POSIX and where there is none.
size_t volumeLength(std::string_view path, PathStyle style) {
  if (style != PathStyle::kWindows) return 0;
  if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0])) return 2;
  if (path.size() < 5 || !isSeparator(path[0], style) || !isSeparator(path[1], style)) return 0;
  // Two names after the two separators, each ended by a separator or the end.
  size_t i = 2;
  for (int name = 0; name < 2; ++name) {
    const size_t start = i;
    while (i < path.size() && !isSeparator(path[i], style)) ++i;
    if (i == start) return 0;
    if (name == 0) {
      if (i == path.size()) return 0;
      ++i;
    }
  }
  return i;
}

}  // namespace

std::string joinPath(std::initializer_list<std::string_view> parts, PathStyle style) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    const bool bareDrive = joined.size() == 2 && volumeLength(joined, style) == 2;
    if (!joined.empty() && !bareDrive) joined += separatorOf(style);
    joined += part;
  }
  if (joined.empty()) return joined;
  return cleanPath(joined, style);
}

std::string cleanPath(std::string_view path, PathStyle style) {
  const char separator = separatorOf(style);
  std::string clean(path.substr(0, volumeLength(path, style)));
  for (char& c : clean)
    if (isSeparator(c, style)) c = separator;
  path.remove_prefix(clean.size());
  if (path.empty()) {
    // A UNC prefix alone names its share's root; "C:" is drive C's current directory.
    if (clean.size() > 2) return clean;
    return clean + ".";
  }

  const bool rooted = isSeparator(path.front(), style);
  // Components kept so far; `fixed` of them at the front are ".." that can't
  // be taken back because the path is relative and climbs above its start.
  std::vector<std::string_view> kept;
  size_t fixed = 0;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = i;
    while (end < path.size() && !isSeparator(path[end], style)) ++end;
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
  if (rooted) clean += separator;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) clean += separator;
    clean += kept[k];
  }
  if (kept.empty() && !rooted) clean += '.';
  return clean;
}

std::vector<std::string_view> pathComponents(std::string_view path, PathStyle style) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !isSeparator(path[i], style)) continue;
    const std::string_view part = path.substr(start, i - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = i + 1;
  }
  return parts;
}

std::string treePath(std::string_view dir, std::string_view leaf) {
  std::string path;
  for (std::string_view part : pathComponents(dir)) {
    path += part;
    path += '/';
  }
  return path += leaf;
}

std::string parentPath(std::string_view path, PathStyle style) {
  std::string up(path);
  up += separatorOf(style);
  up += "..";
  return cleanPath(up, style);
}

namespace {

constexpr const char* kDropsDotOrSpace = "ends a name with a dot or a space, which Windows drops";

// Whether `part`, one component of a name, is a device Windows reserves:
// CON, PRN, AUX, NUL, COM1-9 and LPT1-9, in any case, alone or before an
// extension.
bool isReservedOnWindows(std::string_view part) {
  std::string base(part.substr(0, part.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         base[3] >= '1' && base[3] <= '9';
}

}  // namespace

std::string unsafeOutputReason(std::string_view path, PathStyle style) {
  if (style != PathStyle::kWindows) return "";
  for (const std::string_view part : pathComponents(path.substr(volumeLength(path, style)), style))
    if (part != ".." && (part.back() == '.' || part.back() == ' ')) return kDropsDotOrSpace;
  return "";
}

std::string unsafeNameReason(std::string_view name, PathStyle style) {
  if (name.empty()) return "is empty";
  if (volumeLength(name, style) > 0) return "names a drive or a network share";
  if (isSeparator(name.front(), style)) return "is an absolute path";
  size_t i = 0;
  while (i <= name.size()) {
    size_t end = i;
    while (end < name.size() && !isSeparator(name[end], style)) ++end;
    const std::string_view part = name.substr(i, end - i);
    i = end + 1;
    if (part == "..") return "leads outside the output directory";
    // "", "1.0/" or "./1.0" would put files where another name's belong: at
    // the top beside the manifests, or a release's marker inside itself.
    if (part.empty() || part == ".") return "has an empty or \".\" component";
    if (style != PathStyle::kWindows) continue;
    for (unsigned char c : part)
      if (c < 0x20 ||
          std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
        return "holds a character that Windows does not allow in names";
    if (part.back() == '.' || part.back() == ' ') return kDropsDotOrSpace;
    if (isReservedOnWindows(part)) return "is a name that Windows reserves for a device";
  }
  return "";
}

bool holdsControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string plainNameReason(std::string_view name) {
  if (holdsControl(name)) return "holds a control character";
  if (name.find_first_of("/\\") != std::string_view::npos) return "holds a path separator";
  return "";
}

}  // namespace quorvane
