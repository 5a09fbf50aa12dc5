// A build without an HTTP client: nothing can be fetched.
#include "fetch.h"

namespace quorvane {

bool canFetch() {
  return false;
}

Fetched fetch(const std::string&, bool, uint64_t, unsigned) {
  Fetched result;
  result.problem = "this build of quorvane-verify can't fetch";
  return result;
}

std::string urlOf(std::string_view base, const std::vector<std::string_view>& names) {
  std::string url(base);
  for (std::string_view name : names) {
    url += '/';
    url += name;
  }
  return url;
}

}  // namespace quorvane
