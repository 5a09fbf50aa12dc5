// The order of release names: runs of digits compared as numbers, the rest
// byte by byte, as `sort -V` orders versions ("1.9" before "1.10", "1.2"
// before "1.2.1").
#pragma once

#include <string_view>

namespace quorvane {

// Whether release `a` comes before release `b`.
bool versionBefore(std::string_view a, std::string_view b);

}  // namespace quorvane
