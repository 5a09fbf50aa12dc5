// What SHA-256 does the same way whichever library computes it.
#include "sha256.h"

namespace quorvane {

bool generateSha256(std::span<const uint8_t> data, Sha256Digest* digest, std::string* err) {
  Sha256 sha;
  sha.update(data);
  return sha.finish(digest, err);
}

}  // namespace quorvane
