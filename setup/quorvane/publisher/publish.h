// The release publisher: publishes one input file as release `version` for one
// platform, in three stages that always run in this order:
//   1. the manifest <genDir>/<platform>.json, naming the version and the
//      SHA-256 of the input;
//   2. the compressed image <genDir>/<version>/<platform>.gz;
//   3. the prior-release tree: an empty directory <genDir>/<R>/<version> in
//      every other release directory R, and a check that the new image opens
//      wherever an earlier release holds an image for the platform.
//
// The input is read once, and the same bytes are hashed and compressed, so the
// manifest's digest always describes the image.
//
// The manifest and the image are each written to a temporary file and renamed
// into place, the manifest last, so a reader of the tree never sees a manifest
// naming an image that is missing or partial, and a failed run leaves the
// previous manifest as it was.
//
// With QUORVANE_PATCHES, binary patches from earlier releases go into the
// marker directories (<R>/<version>/<platform>.bsdiff), published as the image
// is and before the manifest.
//
// With a signing key, each of the two gets a signature beside it,
// <file>.minisig (see signature.h), written the same way and renamed into
// place just before the file it signs: the image's signature, the image, the
// manifest's signature, the manifest. The image's digest is taken as its
// bytes are written. A reader may for a moment see a new signature beside
// the old file, never a new file without its signature.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "manifest.h"
#include "signing_key.h"
#include "stop.h"
#include "sys.h"

namespace quorvane {

// The settings that a signing publisher reads beside its key.
inline constexpr char kFeedNameSetting[] = "QUORVANE_FEED_NAME";
inline constexpr char kTrustClockSetting[] = "QUORVANE_TRUST_CLOCK";
// With a key: how long after its publish each manifest stays fresh ("14d").
inline constexpr char kExpiresSetting[] = "QUORVANE_EXPIRES";
// With a key: installations of a release before this one must take this one.
inline constexpr char kCriticalBelowSetting[] = "QUORVANE_CRITICAL_BELOW";
// With a key: the span over which the release reaches installations ("3d").
inline constexpr char kRolloutSetting[] = "QUORVANE_ROLLOUT";

// Set once by the driver before any publishing, then only read.
extern std::string genDir;   // the output directory
extern std::string version;  // the release being published

// Removes the temporaries that killed runs left in the output directory and
// in every directory directly below it (where images and manifests are
// written). Only for a run that holds the output directory's lock.
void reclaimTemporaries();

// Whether publishing `platform` would create or replace a file or directory
// through a symbolic link that leads out of the output directory: the
// manifest's directory, the image's, or a new-version directory's. Returns
// the fatal stop that names the link; nothing when every one stays inside.
// Links that stay inside, and an output directory that is itself a link,
// are fine.
std::optional<Stop> refuseLinksLeadingOut(const std::string& platform);

// Without a signing key: the stop for a file that publishing `platform`
// would replace and that has a signature beside it (the old signature would
// stay, and no client would accept the new file), or, where none would, for
// a tree that holds a signature at all (no client that checks would take an
// unsigned file from it); nothing in an unsigned tree. With `patches`, the
// patches into the new version count too.
std::optional<Stop> refuseUnsignedReplacement(const std::string& platform, bool patches);

// Stage three on its own, for the new image of `platform`.
std::optional<Stop> updatePriorReleases(const std::string& platform);

// Publishes the file at `path` for `platform`. Returns how the run must end
// when it can't go on; nothing when all three stages are done. `kind` says
// what the input may be: an entry of an input directory must be a file.
struct PublishOptions {
  const SigningKey* key = nullptr;  // with one, every file published is signed
  unsigned patches = 0;             // how many earlier releases get a patch (release_patches.h)
  // With a key: the feed every signature names ("" for none), and whether
  // to sign although the clock is behind the newest signature in the tree.
  std::string feedName;
  bool trustClock = false;
  uint64_t expiresAfter = 0;  // seconds a manifest's signature stays fresh; 0: for ever
  std::string criticalBelow;  // "" for none
  uint64_t rollout = 0;       // seconds a phased rollout spans; 0: none
};
std::optional<Stop> createUpdate(const std::string& path, const std::string& platform,
                                 const std::string& desc, InputKind kind = InputKind::kAny,
                                 const PublishOptions& options = {});

}  // namespace quorvane
