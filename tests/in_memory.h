// The tool's streaming pieces over data in memory, for the tests and the fuzz
// targets: the image and the digest of a buffer in one call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gzip.h"
#include "sha256.h"

namespace quorvane::testkit {

// The gzip member of `data` as one buffer.
bool gzipImage(std::span<const uint8_t> data, const GzipSettings& settings,
               std::vector<uint8_t>* image, std::string* err);

// The SHA-256 of `data`.
bool generateSha256(std::span<const uint8_t> data, Sha256Digest* digest, std::string* err);

}  // namespace quorvane::testkit
