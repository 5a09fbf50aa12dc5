// Reading a patch back (<R>/<V>/<platform>.bsdiff, or .qvpatch): it must
// turn the content of R's image into the content of V's, to the byte (its
// SHA-256), and be a well-formed BSDIFF40 file (or QVPATCH1, which carries
// references across and holds the old content whole whatever the limit);
// the reader treats it as hostile (see bsdiff_patch.h, reference_patch.h).
#pragma once

#include <cstdint>
#include <string>

#include "image_check.h"
#include "sha256.h"
#include "signature.h"

namespace quorvane {

struct PatchCheck {
  std::string problem;          // "" when the patch rebuilds the new content
  uint64_t bytes = 0;           // of the patch file
  Sha256Digest fileDigest{};    // of the patch file, when asked for
  Blake2bDigest fileBlake2b{};  // of the patch file, when asked for
};

// Checks the patch at `path` against the image at `oldImage` and the new
// content's length and digest, holding at most about `memoryLimit` bytes:
// the patch when it fits a quarter of it, the old image's content when it
// fits half, each read from a file where it does not (the content inflated
// into a scratch file first). The file's digests are computed as `wanted`
// asks.
PatchCheck checkPatch(const std::string& path, const std::string& oldImage, uint64_t newBytes,
                      const Sha256Digest& newDigest, uint64_t memoryLimit, FileDigests wanted);

}  // namespace quorvane
