// A build without an HTTP client: nothing can be fetched.
#include "fetch.h"

namespace quorvane {

FetchSession::~FetchSession() = default;

bool canFetch() {
  return false;
}

Fetched fetch(const std::string&, const FetchRequest&) {
  Fetched result;
  result.problem = "this build can't fetch";
  return result;
}

}  // namespace quorvane
