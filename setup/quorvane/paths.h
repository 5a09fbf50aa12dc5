// Building paths from components.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvane {

// Joins the non-empty components with the host's separator and cleans the
// result. Returns "" when every component is empty.
std::string joinPath(std::initializer_list<std::string_view> parts);

// Cleans a path by lexical processing alone: repeated separators become one,
// "." components vanish, ".." removes the component before it (and vanishes
// right after the root), a trailing separator goes. An empty result is ".".
std::string cleanPath(std::string_view path);

}  // namespace quorvane
