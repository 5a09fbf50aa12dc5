#include "release_patches.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "bsdiff_patch.h"
#include "carried_patch.h"
#include "feed_layout.h"
#include "image_content.h"
#include "patch_maker.h"
#include "paths.h"
#include "publish.h"
#include "reference_patch.h"
#include "signature.h"
#include "sys.h"
#include "utf8.h"
#include "version_order.h"
#include "workers.h"

namespace quorvane {

namespace {

// Whether applying `patch` (BSDIFF40, or with `carried` QVPATCH1) to
// `oldContent` gives the content whose digest is `newDigest`; what went
// wrong in `problem`.
bool rebuilds(const std::vector<uint8_t>& patch, bool carried, std::span<const uint8_t> oldContent,
              uint64_t newSize, const Sha256Digest& newDigest, std::string* problem) {
  Sha256 sha;
  const PatchSink take = [&sha](std::span<const uint8_t> piece) {
    sha.update(piece);
    return true;
  };
  *problem = carried ? applyReferencePatch(bytesIn(patch), oldContent, newSize, take)
                     : applyPatch(patch, oldContent, newSize, take);
  Sha256Digest rebuilt;
  return problem->empty() && sha.finish(&rebuilt, problem) && rebuilt == newDigest;
}

// The patch from `release`'s image of `platform` to the new content, checked,
// and the one that carries references where it pays; "" in `err` with no
// patch when it would not be smaller than the image.
bool makeOne(const std::string& release, const std::string& platform,
             std::span<const uint8_t> newContent, const Sha256Digest& newDigest,
             uint64_t imageBytes, unsigned threads, ReleasePatch* made, std::string* err) {
  std::vector<uint8_t>* patch = &made->bytes;
  const std::string oldImage = joinPath({genDir, release, platform + ".gz"});
  ImageContent oldContent;
  if (!readImageContent(oldImage, kMaxPatchedBytes - 1, &oldContent, err)) {
    *err = "read " + oldImage + ": " + *err;
    return false;
  }
  SuffixIndex index;
  std::vector<PatchControl> control;
  if (!buildSuffixIndex(oldContent, &index, err) ||
      !makePatch(std::move(index), newContent, threads, patch, err, &control)) {
    *err = "make the patch from " + oldImage + ": " + *err;
    return false;
  }
  if (patch->size() >= imageBytes) {
    patch->clear();
    err->clear();
    return false;
  }
  // Applied here first: a patch that does not give the new content back is
  // never published.
  std::string problem;
  if (!rebuilds(*patch, false, oldContent, newContent.size(), newDigest, &problem)) {
    *err = "the patch from " + oldImage + " does not rebuild the new content" +
           (problem.empty() ? "" : ": " + problem);
    patch->clear();
    return false;
  }
  if (std::string none;
      !makeCarriedPatch(control, oldContent, newContent, threads, &made->carried, &none) ||
      made->carried.size() >= patch->size())
    made->carried.clear();
  if (!made->carried.empty() &&
      !rebuilds(made->carried, true, oldContent, newContent.size(), newDigest, &problem)) {
    *err = "the patch that carries references from " + oldImage +
           " does not rebuild the new content" + (problem.empty() ? "" : ": " + problem) +
           ": only the BSDIFF40 patch is published";
    made->carried.clear();
  }
  return true;
}

}  // namespace

std::string patchPath(const std::string& release, const std::string& platform) {
  return joinPath({genDir, release, version, platform + std::string(kPatchSuffix)});
}

std::string carriedPatchPath(const std::string& release, const std::string& platform) {
  return joinPath({genDir, release, version, platform + std::string(kCarriedPatchSuffix)});
}

std::vector<std::string> patchReleases(const std::string& platform, unsigned count) {
  std::vector<DirEntry> top;
  std::string err;
  std::vector<std::string> releases;
  if (count == 0 || !listDirectory(genDir, &top, &err)) return releases;
  for (const DirEntry& e : top) {
    if (!e.isDir || e.name == version) continue;
    // Its name goes into the patch's path and so into its signature, whose
    // trusted comment a control character would let read as another's.
    if (!commentCanName(e.name)) {
      printOut("release " + printable(e.name) +
               ": holds a control character, which a signature can't name: no patch from it");
      continue;
    }
    FileHandle file = kNoFile;
    uint64_t size = 0;
    // Opening the image only proves that it is there as a regular file; makeOne() reads it later.
    // Releases without one are skipped before the cut to `count`, so they use up no place.
    if (!openRegularFile(joinPath({genDir, e.name, platform + ".gz"}), &file, &size, &err))
      continue;
    closeFile(file);
    releases.push_back(e.name);
  }
  // The swapped arguments sort latest first, so the cut below drops the oldest: with a count of 2,
  // releases 1.0, 1.1 and 1.2 leave 1.2 and 1.1.
  std::sort(releases.begin(), releases.end(),
            [](const std::string& a, const std::string& b) { return versionBefore(b, a); });
  if (releases.size() > count) releases.resize(count);
  return releases;
}

std::vector<ReleasePatch> makeReleasePatches(const std::string& platform,
                                             std::span<const std::string> releases,
                                             std::span<const uint8_t> newContent,
                                             const Sha256Digest& newDigest, uint64_t imageBytes) {
  std::vector<ReleasePatch> made(releases.size());
  std::vector<std::string> errors(releases.size());
  // One patch on each core; the cores left over share in each one.
  const unsigned workers =
      std::max(1u, std::min<unsigned>(processorCount(), static_cast<unsigned>(releases.size())));
  const unsigned threadsEach = std::max(1u, processorCount() / workers);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < releases.size();) {
      made[i].release = releases[i];
      try {
        makeOne(releases[i], platform, newContent, newDigest, imageBytes, threadsEach, &made[i],
                &errors[i]);
      } catch (const std::bad_alloc&) {
        made[i].bytes.clear();
        made[i].carried.clear();
        errors[i] = "make the patch from release " + releases[i] + ": out of memory";
      }
    }
  };
  runOnWorkers(workers, work);
  std::vector<ReleasePatch> kept;
  for (size_t i = 0; i < made.size(); ++i) {
    if (!errors[i].empty()) printOut(errors[i]);
    if (!made[i].bytes.empty()) kept.push_back(std::move(made[i]));
  }
  return kept;
}

}  // namespace quorvane
