// Building paths from components, by lexical processing alone.
//
// Two sets of rules. POSIX: "/" separates components and "/" alone is the
// root. Windows: "\" and "/" both separate and "\" joins; a drive letter
// ("C:") or a UNC prefix ("\\server\share") in front is kept as it is, and a
// separator right after it makes the path rooted. The host's rules are the
// default; both can be used (and tested) on any host.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvane {

enum class PathStyle { kPosix, kWindows };

#ifdef _WIN32
inline constexpr PathStyle kHostPathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kHostPathStyle = PathStyle::kPosix;
#endif

// The separator that joins components.
inline constexpr char separatorOf(PathStyle style) {
  return style == PathStyle::kWindows ? '\\' : '/';
}

// Joins the non-empty components with the separator and cleans the result.
// Returns "" when every component is empty.
std::string joinPath(std::initializer_list<std::string_view> parts,
                     PathStyle style = kHostPathStyle);

// Cleans a path: repeated separators become one, "." components vanish, ".."
// removes the component before it (and vanishes right after the root), a
// trailing separator goes, and on Windows every separator becomes "\". An
// empty result is ".".
std::string cleanPath(std::string_view path, PathStyle style = kHostPathStyle);

// The directory that holds `path`, cleaned: "." for a bare name.
std::string parentPath(std::string_view path, PathStyle style = kHostPathStyle);

}  // namespace quorvane
