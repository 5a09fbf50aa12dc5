// Where each file of a published tree stands, told from its path ('/'-
// separated, below the tree's top), and how a server should serve it:
// manifests "<platform>.json" at the top, images "<release>/<platform>.gz",
// patches "<release>/<later>/<platform>.bsdiff" (BSDIFF40) and
// "<release>/<later>/<platform>.qvpatch" (references carried across,
// reference_patch.h), each with its signature
// beside it (the same name and ".minisig"), and the marker directories
// "<release>/<later>/".
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

enum class FeedFileKind {
  kManifest,
  kImage,
  kPatch,
  kOther,  // no file of a feed
};

struct FeedPlace {
  FeedFileKind kind = FeedFileKind::kOther;
  bool signature = false;  // the signature of a file of that kind
  std::string platform;
  std::string release;  // of an image or a patch: the release it is under
};

FeedPlace feedPlaceOf(std::string_view treePath);

// The headers a file of `place` is served with. Manifests and their
// signatures change with every publish: no cache may keep them without
// asking. Everything else never changes once published.
struct ServedAs {
  std::string cacheControl;
  std::string contentType;  // images are gzip files, never a Content-Encoding
};

ServedAs servedAsFor(const FeedPlace& place);

inline constexpr std::string_view kPatchSuffix = ".bsdiff";
inline constexpr std::string_view kCarriedPatchSuffix = ".qvpatch";

inline constexpr std::string_view kImmutableCacheControl = "public, max-age=31536000, immutable";
inline constexpr std::string_view kNoCache = "no-cache";

}  // namespace quorvane
