#include "gzip.h"

#include <libdeflate.h>

#include <memory>

namespace quorvane {

namespace {

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void putLe32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

}  // namespace

bool gzipImage(std::span<const uint8_t> data, std::vector<uint8_t>* image, std::string* err) {
  std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
      libdeflate_alloc_compressor(kGzipLevel));
  if (!compressor) {
    *err = "compress: out of memory";
    return false;
  }
  const size_t bound = libdeflate_deflate_compress_bound(compressor.get(), data.size());
  image->resize(sizeof kGzipHeader + bound + 8);
  std::copy(std::begin(kGzipHeader), std::end(kGzipHeader), image->begin());
  const size_t body = libdeflate_deflate_compress(compressor.get(), data.data(), data.size(),
                                                  image->data() + sizeof kGzipHeader, bound);
  if (body == 0) {
    // The buffer has the compressor's own bound: running out of it is a bug.
    *err = "compress: output exceeds the compressor's bound";
    return false;
  }
  uint8_t* trailer = image->data() + sizeof kGzipHeader + body;
  putLe32(trailer, libdeflate_crc32(0, data.data(), data.size()));
  putLe32(trailer + 4, static_cast<uint32_t>(data.size()));
  image->resize(sizeof kGzipHeader + body + 8);
  return true;
}

}  // namespace quorvane
