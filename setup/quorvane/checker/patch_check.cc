#include "patch_check.h"

#include <vector>

#include "base64.h"
#include "bsdiff_patch.h"
#include "image_content.h"
#include "sys.h"

namespace quorvane {

PatchCheck checkPatch(const std::string& path, const std::string& oldImage, uint64_t newBytes,
                      const Sha256Digest& newDigest, uint64_t memoryLimit, bool hashFile) {
  PatchCheck r;
  std::string patch, why;
  if (!readSmallFile(path, memoryLimit / 2, &patch, &why)) {
    r.problem = why;
    return r;
  }
  r.bytes = patch.size();
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(patch.data()),
                                       patch.size());
  if (hashFile) r.fileBlake2b = blake2b(bytes);
  ImageContent oldContent;
  if (!readImageContent(oldImage, memoryLimit / 2, &oldContent, &why)) {
    r.problem = "the image it starts from, " + oldImage + ": " + why;
    return r;
  }
  Sha256 sha;
  r.problem = applyPatch(bytes, oldContent, newBytes,
                         [&sha](std::span<const uint8_t> piece) { sha.update(piece); });
  Sha256Digest made;
  if (r.problem.empty() && !sha.finish(&made, &r.problem)) return r;
  if (r.problem.empty() && made != newDigest)
    r.problem = "rebuilds content whose SHA-256 is " + base64(made) + ", not " + base64(newDigest);
  return r;
}

}  // namespace quorvane
