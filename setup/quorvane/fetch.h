// Fetching a file of a published tree from a web server, as an update
// client would: one GET, redirects followed (a few), the identity encoding
// asked for. fetch_curl.cc does it with libcurl; fetch_none.cc stands in
// where the build has no HTTP client (Windows).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sha256.h"

namespace quorvane {

// Whether this build can fetch at all.
bool canFetch();

struct Fetched {
  std::string problem;  // why the transfer failed, or the answer's status when no 200; "" otherwise
  std::string contentEncoding;  // the answer's Content-Encoding, "" when none
  uint64_t bytes = 0;           // of the body
  Sha256Digest digest{};        // of the body
  std::string body;             // the body, when asked for and no larger than asked
};

// GETs `url`. With `keepBody`, keeps a body of at most `maxBody` bytes in
// `body` (a larger one is a problem). A transfer that stalls for `timeout`
// seconds, or a redirect loop, is a problem too.
Fetched fetch(const std::string& url, bool keepBody, uint64_t maxBody, unsigned timeout);

// `base` with `names` appended as path segments, each percent-encoded, so
// that no name can change what the URL addresses.
std::string urlOf(std::string_view base, const std::vector<std::string_view>& names);

}  // namespace quorvane
