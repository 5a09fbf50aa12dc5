// The binary patches of a publish (QUORVANE_PATCHES=N): for each of the N
// earlier releases that hold an image of the platform and come last in
// version order, the patch <R>/<version>/<platform>.bsdiff from that
// release's content to the new one (see bsdiff_patch.h).
//
// The patches are made at once on the cores there are, each from the old
// image inflated in memory. A patch is kept only when applying it gives the
// new content back (its SHA-256) and it is smaller than the new image: a
// client would rather take the image otherwise. Where the old content is an
// executable whose references the finder knows, the patch that carries
// them across, <R>/<version>/<platform>.qvpatch, is kept beside it when it
// rebuilds the new content too and is smaller still.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sha256.h"

namespace quorvane {

struct ReleasePatch {
  std::string release;           // the earlier release it starts from
  std::vector<uint8_t> bytes;    // the patch file
  std::vector<uint8_t> carried;  // the patch that carries references, where it pays; or none
};

// Where the patch from `release` to the new version of `platform` goes:
// <genDir>/<release>/<version>/<platform>.bsdiff.
std::string patchPath(const std::string& release, const std::string& platform);
// And the one that carries references: <genDir>/<release>/<version>/<platform>.qvpatch.
std::string carriedPatchPath(const std::string& release, const std::string& platform);

// The earlier releases to patch from, latest first: at most `count` top-level
// directories other than the new version's that hold an image of `platform`.
std::vector<std::string> patchReleases(const std::string& platform, unsigned count);

// The patches to publish for `platform`, from each of `releases` to
// `newContent`, whose digest is `newDigest` and whose image has `imageBytes`.
// A release whose image can't be read, or whose patch fails, gets none; the
// reason goes to standard output.
std::vector<ReleasePatch> makeReleasePatches(const std::string& platform,
                                             std::span<const std::string> releases,
                                             std::span<const uint8_t> newContent,
                                             const Sha256Digest& newDigest, uint64_t imageBytes);

}  // namespace quorvane
