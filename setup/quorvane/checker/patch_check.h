// Reading a patch back (<R>/<V>/<platform>.bsdiff): it must turn the content
// of R's image into the content of V's, to the byte (its SHA-256), and be a
// well-formed BSDIFF40 file; the reader treats it as hostile (see
// bsdiff_patch.h).
#pragma once

#include <cstdint>
#include <string>

#include "sha256.h"
#include "signature.h"

namespace quorvane {

struct PatchCheck {
  std::string problem;          // "" when the patch rebuilds the new content
  uint64_t bytes = 0;           // of the patch file
  Blake2bDigest fileBlake2b{};  // of the patch file, when asked for
};

// Checks the patch at `path` against the image at `oldImage` and the new
// content's length and digest, holding at most about `memoryLimit` bytes
// (the patch, the old image and its content).
PatchCheck checkPatch(const std::string& path, const std::string& oldImage, uint64_t newBytes,
                      const Sha256Digest& newDigest, uint64_t memoryLimit, bool hashFile);

}  // namespace quorvane
