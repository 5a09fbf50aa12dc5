/*
 * Rebuilds the new content from a patch and the old image, and compares its SHA-256 with the
 * expected one without storing the result. Patch and old content each become a ByteSpan over
 * memory or over a file, so that the code applying the patch is the same for both. The buffers and
 * files behind the spans are locals of checkPatch() and must outlive the apply step. The first
 * failure ends up in `problem`, and later steps run only while it is empty.
 */
#include "patch_check.h"

#include <optional>
#include <vector>

#include "base64.h"
#include "bsdiff_patch.h"
#include "feed_layout.h"
#include "image_check.h"
#include "image_content.h"
#include "reference_patch.h"
#include "scratch_file.h"
#include "sys.h"

namespace quorvane {

namespace {

// The digests of the file at `path` that `wanted` asks for, read through once.
bool hashFile(const ReadableFile& file, FileDigests wanted, PatchCheck* r, std::string* err) {
  Sha256 sha;
  std::optional<Blake2b> b2;
  // Built only on request, so that an unwanted digest costs nothing per piece.
  if (wanted.blake2b) b2.emplace();
  const bool read = readThrough(
      file,
      [&](std::span<const uint8_t> piece) {
        sha.update(piece);
        if (b2) b2->update(piece);
      },
      err);
  if (!read || (wanted.sha256 && !sha.finish(&r->fileDigest, err))) return false;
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
  // With a limit of 1024 MiB, a patch of up to 256 MiB is held, and below, old content of up to
  // 512 MiB.
  if (r.bytes <= memoryLimit / 4) {
    if (!readSmallFile(path, memoryLimit / 4, &patch, &r.problem)) return r;
    // The file was read by its path, apart from the handle opened above, so the length is taken
    // from the bytes in hand.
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
    patchBytes = bytesIn(patchFile);
  }
  // The content it starts from: in memory when it fits half of it, in a
  // scratch file otherwise.
  ImageContent oldContent;
  ScratchFile scratch;
  ByteSpan oldBytes;
  bool tooLarge = false;
  if (readImageContent(oldImage, memoryLimit / 2, &oldContent, &why, &tooLarge)) {
    // On a failure other than size neither branch runs: `oldBytes` stays empty, and `why` ends the
    // check below.
    oldBytes = bytesIn(oldContent);
  } else if (tooLarge) {
    if (!scratch.create(scratchDirectory(), &why)) {
      r.problem = "the image it starts from, " + oldImage + ": " + why;
      return r;
    }
    const ImageCheck inflated =
        inflateImage(oldImage, [&scratch](std::span<const uint8_t> piece, std::string* err) {
          return scratch.append(piece, err);
        });
    // Replaces the reason left by the attempt in memory, which being too large is no fault of the
    // image.
    why = inflated.problem;
    if (why.empty()) scratch.finish(&why, false);
    oldBytes = bytesIn(scratch.readable());
  }
  if (!why.empty()) {
    r.problem = "the image it starts from, " + oldImage + ": " + why;
    return r;
  }
  Sha256 sha;
  // Hashes each rebuilt piece and lets it go, so the new content takes no memory here, whatever
  // its length.
  const PatchSink take = [&sha](std::span<const uint8_t> piece) {
    sha.update(piece);
    return true;
  };
  // The suffix alone chooses the format. A reference patch is applied to old content in memory, so
  // content that went to the scratch file is reported instead.
  if (path.ends_with(kCarriedPatchSuffix))
    r.problem = oldBytes.read ? "the image it starts from is too large to check this patch in "
                                "memory: give -memory more"
                              : applyReferencePatch(patchBytes, oldBytes.memory, newBytes, take);
  else
    r.problem = applyPatch(patchBytes, oldBytes, newBytes, take);
  Sha256Digest made;
  if (r.problem.empty() && !sha.finish(&made, &r.problem)) return r;
  // Compared only after a complete rebuild; otherwise the digest would cover part of the content
  // and hide the real reason.
  if (r.problem.empty() && made != newDigest)
    r.problem = "rebuilds content whose SHA-256 is " + base64(made) + ", not " + base64(newDigest);
  return r;
}

}  // namespace quorvane
