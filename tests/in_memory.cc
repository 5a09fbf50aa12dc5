/*
 * Feeds a buffer held in memory through the streaming compressor and the hash. The compressor
 * pulls its input from the front of the span and pushes its output onto the end of the vector.
 */
#include "in_memory.h"

#include <algorithm>
#include <cstring>

namespace quorvane::testkit {

bool gzipImage(std::span<const uint8_t> data, const GzipSettings& settings,
               std::vector<uint8_t>* image, std::string* err) {
  auto readMemory = [&](std::span<uint8_t> buf, size_t* got, std::string*) {
    *got = std::min(buf.size(), data.size());
    std::memcpy(buf.data(), data.data(), *got);
    // Shortening the captured span keeps the read position, so once it is empty a read succeeds
    // with zero bytes.
    data = data.subspan(*got);
    return true;
  };
  image->clear();
  auto append = [image](std::span<const uint8_t> bytes, std::string*) {
    image->insert(image->end(), bytes.begin(), bytes.end());
    return true;
  };
  return gzipStream(readMemory, nullptr, append, settings, err) == GzipResult::kDone;
}

bool generateSha256(std::span<const uint8_t> data, Sha256Digest* digest, std::string* err) {
  Sha256 sha;
  sha.update(data);
  return sha.finish(digest, err);
}

}  // namespace quorvane::testkit
