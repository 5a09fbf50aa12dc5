// Reading an image back: a file is an image only when it is one gzip member
// as the publisher writes it, to the last byte: the ten header bytes of
// kGzipHeader, one valid DEFLATE stream, the CRC-32 and the length (modulo
// 2^32) of the content, and nothing after. Checking one also gives the
// SHA-256 of its content and of the file itself, and the BLAKE2b-512 of the
// file that its signature signs.
//
// An image whose content fits `memoryLimit` is read whole and inflated with
// libdeflate in one call, the fast way; a larger one (or one whose length
// field says less than it holds, as a decompression bomb's does) is inflated
// as a stream in pieces of a megabyte, so that checking it costs time but
// never more memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "sha256.h"
#include "signature.h"
#include "sys.h"

namespace quorvane {

struct ImageCheck {
  std::string problem;        // what is wrong; "" when the image is whole
  uint64_t fileBytes = 0;     // the compressed image
  uint64_t contentBytes = 0;  // what it holds
  Sha256Digest contentDigest{};
  Sha256Digest fileDigest{};    // when asked for
  Blake2bDigest fileBlake2b{};  // when asked for
};

// The digests of the image file itself that a check computes.
struct FileDigests {
  bool sha256 = false;
  bool blake2b = false;
};

// A buffer that one thread reuses from image to image, growing as needed, so
// that its pages are mapped once rather than for every image.
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer();
  // At least `size` bytes, their content undefined; null when out of memory.
  uint8_t* take(size_t size);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct ImageScratch {
  ScratchBuffer image, content;
};

// Checks the image at `path`, reading it once, in `scratch`. The file's
// digests are computed only when `wanted` asks for them. `progress` hears of the bytes
// of the image read, as it goes, each byte once.
ImageCheck checkImage(const std::string& path, uint64_t memoryLimit, FileDigests wanted,
                      ImageScratch* scratch,
                      const std::function<void(uint64_t bytes)>& progress = {});

// Where an image's content goes as it is inflated: false, with `err`, to
// stop there.
using ContentSink = std::function<bool(std::span<const uint8_t> piece, std::string* err)>;

// Checks the image at `path` as a stream, a megabyte at a time, handing its
// content to `sink` as it is inflated.
ImageCheck inflateImage(const std::string& path, const ContentSink& sink);
// The same for the image open at `file`, read from where it stands: its
// `size` bytes, known as `name`.
ImageCheck inflateImage(FileHandle file, uint64_t size, const std::string& name,
                        const ContentSink& sink);

}  // namespace quorvane
