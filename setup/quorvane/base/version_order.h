// The order of release names. A name is a release and, after its first "-"
// or "~", a pre-release of it; a pre-release comes before its release
// ("2.0.0-rc.1" before "2.0.0" before "2.0.1", "1.4~beta2" before "1.4").
//
// Releases, and pre-releases' identifiers (the parts between its dots)
// that are not both numbers, compare from the left: a run of digits against
// a run of digits as whole numbers (leading zeros ignored), any other two
// bytes by their value, and a name that ends first comes first ("1.9"
// before "1.10", "1.2" before "1.2.1", "rc9" before "rc10"). Of a
// pre-release's identifiers, a number comes before one that is not
// ("rc.1" before "rc.beta"), and fewer identifiers before more
// ("rc" before "rc.1"). Names without "-" or "~" keep the order of their
// releases alone.
#pragma once

#include <string_view>

namespace quorvane {

// Whether release `a` comes before release `b`.
bool versionBefore(std::string_view a, std::string_view b);

}  // namespace quorvane
