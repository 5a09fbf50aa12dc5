// The order of release names, from the left: a run of digits against a run
// of digits as whole numbers (leading zeros ignored), any other two bytes by
// their value, and a name that ends first comes first ("1.9" before "1.10",
// "1.2" before "1.2.1", and "1.0" before both "1.0-rc1" and "1.0~rc1").
#pragma once

#include <string_view>

namespace quorvane {

// Whether release `a` comes before release `b`.
bool versionBefore(std::string_view a, std::string_view b);

}  // namespace quorvane
