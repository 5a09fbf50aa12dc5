/*
 * Checks that a file is one gzip member and nothing else: the fixed header, a DEFLATE stream and a
 * trailer that agrees with the content, whose SHA-256 it also takes. checkImage() reads a file
 * that fits the memory limit whole and inflates it in one call. A larger file, or one whose
 * content turns out not to fit, goes through checkStreaming() instead. Both paths report through
 * ImageCheck, where an empty problem means that the image passed, and the first problem found is
 * the one kept.
 */
#include "image_check.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "byte_order.h"
#include "gzip.h"
#include "sys.h"

namespace quorvane {

namespace {

constexpr size_t kPiece = size_t{1} << 20;
// CRC-32 of the content, then its length, each four bytes and little-endian.
constexpr size_t kTrailer = 8;

// Closes the file when it goes out of scope.
struct OpenFile {
  FileHandle file = kNoFile;
  ~OpenFile() {
    if (file != kNoFile) closeFile(file);
  }
};

// Returns "" for a good header. The magic is compared before the rest so that a file of another
// kind gets a message of its own.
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
  // The trailer keeps the length modulo 2^32, so the count is cut down the same way: content of 4
  // GiB and 5 bytes must state 5.
  if (loadLe32(trailer + 4) != static_cast<uint32_t>(contentBytes))
    return "length in the trailer does not match the content (" + std::to_string(contentBytes) +
           " bytes)";
  return "";
}

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The whole image in memory, inflated in one call. False, with nothing
// decided, when its content does not fit `limit` after all.
bool checkInMemory(std::span<const uint8_t> image, uint64_t limit, ScratchBuffer* scratch,
                   ImageCheck* r) {
  // The last four bytes are the length field. checkImage() has already refused files too short for
  // a header and trailer, so neither this offset nor the size of `body` below can wrap.
  const uint32_t stated = loadLe32(image.data() + image.size() - 4);
  if (stated > limit) return false;
  std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(libdeflate_alloc_decompressor());
  // An empty content, or one of a multiple of 4 GiB, states 0: a buffer of a
  // byte still tells the two apart (the second one does not fit).
  uint8_t* content = scratch->take(std::max<uint32_t>(stated, 1));
  const std::span<const uint8_t> body =
      image.subspan(sizeof kGzipHeader, image.size() - sizeof kGzipHeader - kTrailer);
  size_t in = 0, out = 0;
  if (!d || content == nullptr) {
    r->problem = "out of memory";
    return true;
  }
  // `stated` is the room offered, not a length relied on. Content that ends sooner still counts as
  // success, with the real length in `out`, and trailerProblem() then reports the mismatch.
  switch (libdeflate_deflate_decompress_ex(d.get(), body.data(), body.size(), content, stated, &in,
                                           &out)) {
    case LIBDEFLATE_SUCCESS:
      break;
    // Content of 4 GiB and 5 bytes states 5 and ends up here, as does a length field that is
    // simply too small.
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return false;  // more content than the length field says: stream it
    default:
      r->problem = "not a valid DEFLATE stream";
      return true;
  }
  // `in` is how much the DEFLATE stream used. It has to reach the trailer exactly, or the last
  // eight bytes of the file are not this member's trailer.
  if (in != body.size()) {
    r->problem = std::to_string(body.size() - in) +
                 " bytes between the DEFLATE stream and the trailer: a second member or "
                 "trailing bytes";
    return true;
  }
  r->contentBytes = out;
  const uint32_t crc = libdeflate_crc32(0, content, out);
  r->problem = trailerProblem(image.data() + image.size() - kTrailer, crc, out);
  Sha256 sha;
  // The digest is taken even when the trailer disagrees; an error from finish() is reported only
  // if there is no earlier problem.
  sha.update({content, out});
  std::string err;
  if (!sha.finish(&r->contentDigest, &err) && r->problem.empty()) r->problem = err;
  return true;
}

struct EndInflate {
  void operator()(z_stream* z) const { inflateEnd(z); }
};

// The image as a stream, a megabyte at a time: memory does not grow with it.
void checkStreaming(FileHandle file, const std::string& path, uint64_t fileBytes, ImageCheck* r,
                    const std::function<void(uint64_t)>& progress) {
  std::vector<uint8_t> in(kPiece), out(kPiece);
  std::string err;
  size_t got = 0;
  // The header is read separately, so that the first piece given to inflate() begins with the
  // DEFLATE stream.
  if (!readFull(file, {in.data(), sizeof kGzipHeader}, &got, path, &err)) {
    r->problem = err;
    return;
  }
  r->problem = headerProblem({in.data(), got});
  if (!r->problem.empty()) return;
  Sha256 fileSha, contentSha;
  fileSha.update({in.data(), got});

  z_stream z{};
  // Negative window bits select raw DEFLATE with a 32 KiB window: zlib then neither expects a gzip
  // header nor checks the trailer, which is left to this function.
  if (inflateInit2(&z, -15) != Z_OK) {
    r->problem = "out of memory";
    return;
  }
  // Takes charge only once inflateInit2() has succeeded, and from there ends the stream on every
  // return.
  std::unique_ptr<z_stream, EndInflate> ending(&z);
  uint32_t crc = 0;
  uint64_t content = 0, read = got;
  std::vector<uint8_t> after;  // what follows the DEFLATE stream
  bool ended = false;
  while (!ended) {
    // Input may be left over because the output piece filled up first. It has to be used before
    // `in` is overwritten by the next read.
    if (z.avail_in == 0) {
      if (!readFull(file, in, &got, path, &err)) {
        r->problem = err;
        return;
      }
      if (got == 0) {
        r->problem = "truncated: the DEFLATE stream does not end";
        return;
      }
      read += got;
      fileSha.update({in.data(), got});
      if (progress) progress(got);
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(got);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t made = out.size() - z.avail_out;
    // CRC, digest and count advance together over just the bytes made in this round, since `out`
    // is reused in the next.
    crc = libdeflate_crc32(crc, out.data(), made);
    contentSha.update({out.data(), made});
    content += made;
    if (rc == Z_STREAM_END) {
      ended = true;
      // What inflate() left unused begins the trailer, which may be cut anywhere by the end of the
      // piece.
      after.assign(z.next_in, z.next_in + z.avail_in);
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      r->problem = "not a valid DEFLATE stream";
      return;
    }
  }
  // The rest of the file: the trailer, and nothing after it.
  while (after.size() <= kTrailer) {
    if (!readFull(file, in, &got, path, &err)) {
      r->problem = err;
      return;
    }
    if (got == 0) break;
    read += got;
    fileSha.update({in.data(), got});
    after.insert(after.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(got));
  }
  r->contentBytes = content;
  if (after.size() < kTrailer) {
    r->problem = "truncated: the trailer is missing";
  } else if (after.size() > kTrailer || read != fileBytes) {
    // read - after.size() is the length of header and DEFLATE stream. If those take 900 bytes of a
    // file of 1000, then 1000 - 900 - 8 = 92 bytes are reported.
    r->problem = std::to_string(fileBytes - (read - after.size()) - kTrailer) +
                 " bytes after the trailer: a second member or trailing bytes";
  } else {
    r->problem = trailerProblem(after.data(), crc, content);
  }
  if (!contentSha.finish(&r->contentDigest, &err) && r->problem.empty()) r->problem = err;
  if (!fileSha.finish(&r->fileDigest, &err) && r->problem.empty()) r->problem = err;
}

}  // namespace

ScratchBuffer::~ScratchBuffer() {
  freePages(data_);
}

// Grows but never shrinks, so one buffer serves image after image. Growing frees the old pages
// before it allocates, so earlier contents are lost and pointers from earlier calls become
// invalid. After a failed allocation the size is 0, and the next request tries again.
uint8_t* ScratchBuffer::take(size_t size) {
  if (size <= size_) return data_;
  freePages(data_);
  data_ = allocatePages(size);
  size_ = data_ != nullptr ? size : 0;
  return data_;
}

ImageCheck checkImage(const std::string& path, uint64_t memoryLimit, bool hashFile,
                      ImageScratch* scratch, const std::function<void(uint64_t)>& progress) {
  ImageCheck r;
  OpenFile f;
  std::string err;
  if (!openRegularFile(path, &f.file, &r.fileBytes, &err)) {
    r.problem = err;
    return r;
  }
  // The 1 stands for the DEFLATE stream, which is never empty, even for empty content.
  if (r.fileBytes < sizeof kGzipHeader + kTrailer + 1) {
    r.problem = "shorter than a gzip header and trailer";
    return r;
  }
  bool readOnce = false;
  if (r.fileBytes <= memoryLimit) {
    uint8_t* data = scratch->image.take(r.fileBytes);
    if (data == nullptr) {
      r.problem = "out of memory";
      return r;
    }
    const std::span<uint8_t> image(data, r.fileBytes);
    // Read in pieces, so that progress moves as it is read.
    for (size_t at = 0; at < image.size();) {
      size_t got = 0;
      // At most 8 MiB at a time.
      if (!readFull(f.file, image.subspan(at, std::min(image.size() - at, kPiece * 8)), &got, path,
                    &err)) {
        r.problem = err;
        return r;
      }
      // The end came before the size seen at opening, so the file has become shorter.
      if (got == 0) {
        r.problem = "changed while it was read";
        return r;
      }
      if (progress) progress(got);
      at += got;
    }
    r.problem = headerProblem(image);
    if (!r.problem.empty()) return r;
    // Only this path heeds hashFile; checkStreaming() hashes the file in any case.
    if (hashFile) {
      Sha256 fileSha;
      fileSha.update(image);
      if (!fileSha.finish(&r.fileDigest, &err)) {
        r.problem = err;
        return r;
      }
    }
    // True means decided, for good or ill; false leads on to streaming.
    if (checkInMemory(image, memoryLimit, &scratch->content, &r)) return r;
    readOnce = true;
    // Too much content for memory: stream the file from its start again.
    closeFile(f.file);
    f.file = kNoFile;
    if (!openRegularFile(path, &f.file, &r.fileBytes, &err)) {
      r.problem = err;
      return r;
    }
  }
  const uint64_t fileBytes = r.fileBytes;
  // Drops whatever the attempt in memory left behind, except the size, which is that of the file
  // now open.
  r = ImageCheck{};
  r.fileBytes = fileBytes;
  // An image read once already is not counted again.
  checkStreaming(f.file, path, r.fileBytes, &r,
                 readOnce ? std::function<void(uint64_t)>() : progress);
  return r;
}

}  // namespace quorvane
