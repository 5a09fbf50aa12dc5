#include "patch_check.h"

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "base64.h"
#include "bsdiff_patch.h"
#include "image_check.h"
#include "image_content.h"
#include "paths.h"
#include "sys.h"
#include "temp_name.h"

namespace quorvane {

namespace {

constexpr size_t kPiece = size_t{1} << 20;

// A regular file open for reading at any offset, closed when dropped.
class ReadableFile {
 public:
  ReadableFile() = default;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile() { close(); }

  bool open(const std::string& path, std::string* err) {
    close();
    path_ = path;
    return openRegularFile(path, &file_, &size_, err);
  }
  void close() {
    if (file_ != kNoFile) closeFile(file_);
    file_ = kNoFile;
  }
  uint64_t size() const { return size_; }
  // The file as the patch applier reads it: every read must be whole.
  ByteSpan bytes() const {
    return {size_, {}, [this](uint64_t offset, std::span<uint8_t> out, std::string* err) {
              size_t got = 0;
              if (!readAt(file_, offset, out, &got, path_, err)) return false;
              if (got == out.size()) return true;
              *err = "read " + path_ + ": it changed while it was read";
              return false;
            }};
  }

 private:
  std::string path_;
  FileHandle file_ = kNoFile;
  uint64_t size_ = 0;
};

// A file of this process's own in the scratch directory, written once and
// then read back; removed when dropped.
class ScratchFile {
 public:
  ScratchFile() = default;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() {
    if (write_ != kNoFile) closeFile(write_);
    read_.close();
    if (!path_.empty()) removeFilePatiently(path_);
  }

  bool create(std::string* err) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::array<uint8_t, kTempRandomChars> random{};
      if (!randomBytes(random)) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        for (size_t i = 0; i < random.size(); ++i)
          random[i] = static_cast<uint8_t>((now >> (i % 8 * 8)) + attempt * 31 + i);
      }
      const std::string path = joinPath({scratchDirectory(), temporaryName(random)});
      switch (createHeld(path, &write_, path, err)) {
        case Held::kHeld:
          path_ = path;
          return true;
        case Held::kNameTaken:
          continue;
        case Held::kFailed:
          return false;
      }
    }
    *err = "open " + scratchDirectory() + ": no free scratch file name";
    return false;
  }
  bool append(std::span<const uint8_t> data, std::string* err) {
    return writeAll(write_, data, path_, err);
  }
  // Done writing: the file as it is read back.
  bool finish(std::string* err) {
    closeFile(write_);
    write_ = kNoFile;
    return read_.open(path_, err);
  }
  ByteSpan bytes() const { return read_.bytes(); }

 private:
  std::string path_;
  FileHandle write_ = kNoFile;
  ReadableFile read_;
};

// The digests of the file at `path` that `wanted` asks for, read through once.
bool hashFile(const ReadableFile& file, FileDigests wanted, PatchCheck* r, std::string* err) {
  Sha256 sha;
  std::optional<Blake2b> b2;
  if (wanted.blake2b) b2.emplace();
  std::vector<uint8_t> piece(kPiece);
  const ByteSpan bytes = file.bytes();
  for (uint64_t at = 0; at < bytes.size; at += piece.size()) {
    const std::span<uint8_t> part(piece.data(),
                                  static_cast<size_t>(std::min<uint64_t>(kPiece, bytes.size - at)));
    if (!bytes.read(at, part, err)) return false;
    sha.update(part);
    if (b2) b2->update(part);
  }
  if (wanted.sha256 && !sha.finish(&r->fileDigest, err)) return false;
  if (b2) r->fileBlake2b = b2->finish();
  return true;
}

}  // namespace

PatchCheck checkPatch(const std::string& path, const std::string& oldImage, uint64_t newBytes,
                      const Sha256Digest& newDigest, uint64_t memoryLimit, FileDigests wanted) {
  PatchCheck r;
  // The patch: held when it fits a quarter of the memory, read where it is
  // otherwise.
  ReadableFile patchFile;
  std::string patch, why;
  if (!patchFile.open(path, &r.problem)) return r;
  r.bytes = patchFile.size();
  ByteSpan patchBytes;
  if (r.bytes <= memoryLimit / 4) {
    if (!readSmallFile(path, memoryLimit / 4, &patch, &r.problem)) return r;
    r.bytes = patch.size();
    patchBytes = bytesIn({reinterpret_cast<const uint8_t*>(patch.data()), patch.size()});
    if (wanted.sha256) {
      Sha256 sha;
      sha.update(patchBytes.memory);
      if (!sha.finish(&r.fileDigest, &r.problem)) return r;
    }
    if (wanted.blake2b) r.fileBlake2b = blake2b(patchBytes.memory);
  } else {
    if ((wanted.sha256 || wanted.blake2b) && !hashFile(patchFile, wanted, &r, &r.problem)) return r;
    patchBytes = patchFile.bytes();
  }
  // The content it starts from: in memory when it fits half of it, in a
  // scratch file otherwise.
  ImageContent oldContent;
  ScratchFile scratch;
  ByteSpan oldBytes;
  bool tooLarge = false;
  if (readImageContent(oldImage, memoryLimit / 2, &oldContent, &why, &tooLarge)) {
    oldBytes = bytesIn(oldContent);
  } else if (tooLarge) {
    if (!scratch.create(&why)) {
      r.problem = "the image it starts from, " + oldImage + ": " + why;
      return r;
    }
    const ImageCheck inflated =
        inflateImage(oldImage, [&scratch](std::span<const uint8_t> piece, std::string* err) {
          return scratch.append(piece, err);
        });
    why = inflated.problem;
    if (why.empty()) scratch.finish(&why);
    oldBytes = scratch.bytes();
  }
  if (!why.empty()) {
    r.problem = "the image it starts from, " + oldImage + ": " + why;
    return r;
  }
  Sha256 sha;
  r.problem = applyPatch(patchBytes, oldBytes, newBytes,
                         [&sha](std::span<const uint8_t> piece) { sha.update(piece); });
  Sha256Digest made;
  if (r.problem.empty() && !sha.finish(&made, &r.problem)) return r;
  if (r.problem.empty() && made != newDigest)
    r.problem = "rebuilds content whose SHA-256 is " + base64(made) + ", not " + base64(newDigest);
  return r;
}

}  // namespace quorvane
