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
#include <vector>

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
// Returns "" when every component is empty. On Windows a bare drive ("D:")
// joins without a separator ("D:x"), so that it stays the drive's current
// directory, as Windows reads "D:".
std::string joinPath(std::initializer_list<std::string_view> parts,
                     PathStyle style = kHostPathStyle);

// Cleans a path: repeated separators become one, "." components vanish, ".."
// removes the component before it (and vanishes right after the root), a
// trailing separator goes, and on Windows every separator becomes "\". An
// empty result is ".".
std::string cleanPath(std::string_view path, PathStyle style = kHostPathStyle);

// The components of `path` in order, without empty and "." ones.
std::vector<std::string_view> pathComponents(std::string_view path,
                                             PathStyle style = kHostPathStyle);

// The directory that holds `path`, cleaned: "." for a bare name.
std::string parentPath(std::string_view path, PathStyle style = kHostPathStyle);

// The path of `leaf` in the directory `dir` (below the output directory) as
// a client asks for it and a signature names it: the components of `dir`,
// by the host's rules, joined by '/' on every host.
std::string treePath(std::string_view dir, std::string_view leaf);

// Why `name`, a version or platform name that the tool joins below the output
// directory, can't be used as one; "" when it can. A name must name a
// directory of its own: not empty, and no empty or "." component (a
// trailing separator included). It must not lead out of the output
// directory: no ".." component, not rooted, and on Windows no drive or UNC
// prefix. On Windows it must also name what it says: no
// component that Windows maps elsewhere (a reserved device name such as CON
// or com1.txt, a trailing dot or space) and none of the characters Windows
// forbids in names (":" would name an NTFS stream).
std::string unsafeNameReason(std::string_view name, PathStyle style = kHostPathStyle);

// Whether `text` holds a control character (a tab, a line break, DEL).
bool holdsControl(std::string_view text);

// Why `name` can't stand as one plain name (a release or a platform in a
// state file, a line of output, one component of a path): a control
// character or a separator of either host's paths; "" when it can.
std::string plainNameReason(std::string_view name);

// Why `path`, an output directory, can't be used as one; "" when it can. On
// Windows a component (but "." and "..") must not end in a dot or a space,
// which Windows drops: "public " names "public".
std::string unsafeOutputReason(std::string_view path, PathStyle style = kHostPathStyle);

}  // namespace quorvane
