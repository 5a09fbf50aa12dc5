#include "image_check.h"

#include <optional>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "byte_order.h"
#include "gzip_member.h"
#include "sys.h"

namespace quorvane {

namespace {

constexpr size_t kPiece = size_t{1} << 20;

// Closes the file when it goes out of scope.
struct OpenFile {
  FileHandle file = kNoFile;
  ~OpenFile() {
    if (file != kNoFile) closeFile(file);
  }
};

std::string headerProblem(std::span<const uint8_t> header) {
  if (header.size() < sizeof kGzipHeader) return "shorter than a gzip header and trailer";
  if (header[0] != 0x1f || header[1] != 0x8b) return "not gzip: no gzip magic";
  if (!std::equal(header.begin(), header.begin() + sizeof kGzipHeader, std::begin(kGzipHeader)))
    return "gzip header is not the publisher's (method, flags such as a file name, time, "
           "system)";
  return "";
}

// The trailer's CRC-32 and length against what the content gave.
std::string trailerProblem(const uint8_t* trailer, uint32_t crc, uint64_t contentBytes) {
  if (loadLe32(trailer) != crc) return "CRC-32 of the content does not match the trailer";
  if (loadLe32(trailer + 4) != static_cast<uint32_t>(contentBytes))
    return "length in the trailer does not match the content (" + std::to_string(contentBytes) +
           " bytes)";
  return "";
}

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Every step below returns what is wrong with the image, "" when nothing
// is; the first that finds something ends the check with it.

// The SHA-256 of `data` into `digest`.
std::string digestInto(std::span<const uint8_t> data, Sha256Digest* digest) {
  Sha256 sha;
  sha.update(data);
  std::string err;
  return sha.finish(digest, &err) ? "" : err;
}

// The whole image in memory, inflated in one call. Sets `tooLarge`, with
// nothing decided, when its content does not fit `limit` after all.
std::string checkInMemory(std::span<const uint8_t> image, uint64_t limit, ScratchBuffer* scratch,
                          ImageCheck* r, bool* tooLarge) {
  const uint32_t stated = loadLe32(image.data() + image.size() - 4);
  *tooLarge = stated > limit;
  if (*tooLarge) return "";
  std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(libdeflate_alloc_decompressor());
  // An empty content, or one of a multiple of 4 GiB, states 0: a buffer of a
  // byte still tells the two apart (the second one does not fit).
  uint8_t* content = scratch->take(std::max<uint32_t>(stated, 1));
  if (!d || content == nullptr) return "out of memory";
  const std::span<const uint8_t> body =
      image.subspan(sizeof kGzipHeader, image.size() - sizeof kGzipHeader - kGzipTrailerSize);
  size_t in = 0, out = 0;
  switch (libdeflate_deflate_decompress_ex(d.get(), body.data(), body.size(), content, stated, &in,
                                           &out)) {
    case LIBDEFLATE_SUCCESS:
      break;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      *tooLarge = true;  // more content than the length field says: stream it
      return "";
    default:
      return "not a valid DEFLATE stream";
  }
  if (in != body.size())
    return std::to_string(body.size() - in) +
           " bytes between the DEFLATE stream and the trailer: a second member or trailing bytes";
  r->contentBytes = out;
  std::string problem = trailerProblem(image.data() + image.size() - kGzipTrailerSize,
                                       libdeflate_crc32(0, content, out), out);
  if (problem.empty()) problem = digestInto({content, out}, &r->contentDigest);
  return problem;
}

struct EndInflate {
  void operator()(z_stream* z) const { inflateEnd(z); }
};

// The image as a stream, a megabyte at a time: memory does not grow with it.
std::string checkStreaming(FileHandle file, const std::string& path, uint64_t fileBytes,
                           FileDigests wanted, ImageCheck* r,
                           const std::function<void(uint64_t)>& progress,
                           const ContentSink& contentSink = {}) {
  std::vector<uint8_t> in(kPiece), out(kPiece);
  std::string err;
  size_t got = 0;
  if (!readFull(file, {in.data(), sizeof kGzipHeader}, &got, path, &err)) return err;
  if (std::string problem = headerProblem({in.data(), got}); !problem.empty()) return problem;
  Sha256 fileSha, contentSha;
  std::optional<Blake2b> fileHash;
  if (wanted.blake2b) fileHash.emplace();
  auto hashFile = [&](std::span<const uint8_t> bytes) {
    fileSha.update(bytes);
    if (fileHash) fileHash->update(bytes);
  };
  hashFile({in.data(), got});

  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return "out of memory";
  std::unique_ptr<z_stream, EndInflate> ending(&z);
  uint32_t crc = 0;
  uint64_t content = 0, read = got;
  std::vector<uint8_t> after;  // what follows the DEFLATE stream
  for (bool ended = false; !ended;) {
    if (z.avail_in == 0) {
      if (!readFull(file, in, &got, path, &err)) return err;
      if (got == 0) return "truncated: the DEFLATE stream does not end";
      read += got;
      hashFile({in.data(), got});
      if (progress) progress(got);
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(got);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t made = out.size() - z.avail_out;
    crc = libdeflate_crc32(crc, out.data(), made);
    contentSha.update({out.data(), made});
    if (contentSink && made > 0 && !contentSink({out.data(), made}, &err)) return err;
    content += made;
    if (rc == Z_STREAM_END) {
      ended = true;
      after.assign(z.next_in, z.next_in + z.avail_in);
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return "not a valid DEFLATE stream";
    }
  }
  // The rest of the file: the trailer, and nothing after it.
  while (after.size() <= kGzipTrailerSize) {
    if (!readFull(file, in, &got, path, &err)) return err;
    if (got == 0) break;
    read += got;
    hashFile({in.data(), got});
    after.insert(after.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(got));
  }
  r->contentBytes = content;
  if (after.size() < kGzipTrailerSize) return "truncated: the trailer is missing";
  if (after.size() > kGzipTrailerSize || read != fileBytes)
    return std::to_string(fileBytes - (read - after.size()) - kGzipTrailerSize) +
           " bytes after the trailer: a second member or trailing bytes";
  if (std::string problem = trailerProblem(after.data(), crc, content); !problem.empty())
    return problem;
  if (!contentSha.finish(&r->contentDigest, &err)) return err;
  if (!fileSha.finish(&r->fileDigest, &err)) return err;
  if (fileHash) r->fileBlake2b = fileHash->finish();
  return "";
}

// Reads all of `image` from `file`, telling `progress` as it goes.
std::string readImage(FileHandle file, const std::string& path, std::span<uint8_t> image,
                      const std::function<void(uint64_t)>& progress) {
  // In pieces, so that progress moves as it is read.
  for (size_t at = 0; at < image.size();) {
    size_t got = 0;
    std::string err;
    if (!readFull(file, image.subspan(at, std::min(image.size() - at, kPiece * 8)), &got, path,
                  &err))
      return err;
    if (got == 0) return "changed while it was read";
    if (progress) progress(got);
    at += got;
  }
  return "";
}

// The check of checkImage(), which sets `r`'s numbers and returns its problem.
std::string checkImageFile(const std::string& path, uint64_t memoryLimit, FileDigests wanted,
                           ImageScratch* scratch, const std::function<void(uint64_t)>& progress,
                           ImageCheck* r) {
  OpenFile f;
  std::string err;
  if (!openRegularFile(path, &f.file, &r->fileBytes, &err)) return err;
  if (r->fileBytes < sizeof kGzipHeader + kGzipTrailerSize + 1)
    return "shorter than a gzip header and trailer";
  bool readOnce = false;
  if (r->fileBytes <= memoryLimit) {
    uint8_t* data = scratch->image.take(r->fileBytes);
    if (data == nullptr) return "out of memory";
    const std::span<uint8_t> image(data, r->fileBytes);
    std::string problem = readImage(f.file, path, image, progress);
    if (problem.empty()) problem = headerProblem(image);
    if (problem.empty() && wanted.sha256) problem = digestInto(image, &r->fileDigest);
    if (problem.empty() && wanted.blake2b) r->fileBlake2b = blake2b(image);
    bool tooLarge = false;
    if (problem.empty())
      problem = checkInMemory(image, memoryLimit, &scratch->content, r, &tooLarge);
    if (!problem.empty() || !tooLarge) return problem;
    // Too much content for memory: stream the file from its start again,
    // not counted a second time.
    readOnce = true;
    closeFile(f.file);
    f.file = kNoFile;
    if (!openRegularFile(path, &f.file, &r->fileBytes, &err)) return err;
  }
  *r = ImageCheck{{}, r->fileBytes};
  return checkStreaming(f.file, path, r->fileBytes, wanted, r,
                        readOnce ? std::function<void(uint64_t)>() : progress);
}

}  // namespace

ScratchBuffer::~ScratchBuffer() {
  freePages(data_);
}

uint8_t* ScratchBuffer::take(size_t size) {
  if (size <= size_) return data_;
  freePages(data_);
  data_ = allocatePages(size);
  size_ = data_ != nullptr ? size : 0;
  return data_;
}

ImageCheck checkImage(const std::string& path, uint64_t memoryLimit, FileDigests wanted,
                      ImageScratch* scratch, const std::function<void(uint64_t)>& progress) {
  ImageCheck r;
  r.problem = checkImageFile(path, memoryLimit, wanted, scratch, progress, &r);
  return r;
}

ImageCheck inflateImage(const std::string& path, const ContentSink& sink) {
  ImageCheck r;
  OpenFile f;
  if (!openRegularFile(path, &f.file, &r.fileBytes, &r.problem)) return r;
  r.problem = checkStreaming(f.file, path, r.fileBytes, {}, &r, {}, sink);
  return r;
}

ImageCheck inflateImage(FileHandle file, uint64_t size, const std::string& name,
                        const ContentSink& sink) {
  ImageCheck r;
  r.fileBytes = size;
  r.problem = checkStreaming(file, name, size, {}, &r, {}, sink);
  return r;
}

}  // namespace quorvane
