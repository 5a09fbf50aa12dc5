#include "image_content.h"

#include <libdeflate.h>

#include <memory>

#include "byte_order.h"
#include "gzip_member.h"
#include "sys.h"

namespace quorvane {

namespace {

constexpr uint64_t kMaxInflateRatio = 1032;

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

bool readImageContent(const std::string& path, uint64_t maxContentBytes, ImageContent* content,
                      std::string* err, bool* tooLarge) {
  bool ignored = false;
  if (tooLarge == nullptr) tooLarge = &ignored;
  *tooLarge = false;
  // A compressed image is never much larger than its content.
  const uint64_t maxImageBytes = maxContentBytes + maxContentBytes / 8 + (1 << 20);
  FileHandle file = kNoFile;
  uint64_t imageBytes = 0;
  if (!openRegularFile(path, &file, &imageBytes, err)) return false;
  closeFile(file);
  if (imageBytes > maxImageBytes) {
    *tooLarge = true;
    *err = "its content is larger than " + std::to_string(maxContentBytes) + " bytes";
    return false;
  }
  std::string image;
  if (!readSmallFile(path, maxImageBytes, &image, err)) return false;
  if (image.size() < sizeof kGzipHeader + kGzipTrailerSize) {
    *err = "shorter than a gzip header and trailer";
    return false;
  }
  // The trailer states the content's length modulo 2^32: contents larger
  // than that are not read here.
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  const uint32_t stated = loadLe32(bytes + image.size() - 4);
  if (stated > maxContentBytes) {
    *tooLarge = true;
    *err = "its content is larger than " + std::to_string(maxContentBytes) + " bytes";
    return false;
  }
  // No DEFLATE stream inflates to more than 1032 times its size (258 bytes
  // from each two-bit match): a trailer that claims more is a lie, found out
  // before any memory is spent on it. Within the bound, the memory is the
  // system's only as inflating fills it.
  if (stated > (image.size() - sizeof kGzipHeader - kGzipTrailerSize) * kMaxInflateRatio) {
    *err = "not one whole gzip member (its trailer claims more than it could hold)";
    return false;
  }
  std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(libdeflate_alloc_decompressor());
  content->resize(stated);
  size_t made = 0;
  size_t used = 0;
  if (!d ||
      libdeflate_gzip_decompress_ex(d.get(), bytes, image.size(), content->data(), content->size(),
                                    &used, &made) != LIBDEFLATE_SUCCESS ||
      made != stated || used != image.size()) {
    *err = "not one whole gzip member";
    return false;
  }
  return true;
}

}  // namespace quorvane
