/*
 * Tells what a file of a published tree is from its path alone, and which headers go with it.
 * feedPlaceOf() takes off a signature suffix, splits the rest and lets the number of segments pick
 * the kind; its result feeds servedAsFor(). A path that fits no pattern gives a default FeedPlace,
 * whose kind is kOther.
 */
#include "feed_layout.h"

#include <vector>

#include "signature.h"

namespace quorvane {

namespace {

// Keeps empty segments, so "a//b" gives three parts and "" gives one; the result is never empty,
// which back() and size() - 1 below rely on.
std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// Empty also when the name is nothing but the suffix: ".json" names no platform.
std::string platformOf(std::string_view name, std::string_view suffix) {
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return "";
  return std::string(name.substr(0, name.size() - suffix.size()));
}

}  // namespace

FeedPlace feedPlaceOf(std::string_view treePath) {
  FeedPlace p;
  if (treePath.ends_with(kSignatureSuffix)) {
    p.signature = true;
    treePath.remove_suffix(kSignatureSuffix.size());
  }
  const std::vector<std::string_view> parts = segmentsOf(treePath);
  for (std::string_view part : parts)
    if (part.empty() || part == "." || part == "..") return FeedPlace{};
  static constexpr std::string_view kSuffixes[] = {".json", ".gz", ".bsdiff"};
  static constexpr FeedFileKind kKinds[] = {FeedFileKind::kManifest, FeedFileKind::kImage,
                                            FeedFileKind::kPatch};
  if (parts.size() > 3) return FeedPlace{};
  const size_t depth = parts.size() - 1;
  p.platform = platformOf(parts.back(), kSuffixes[depth]);
  // Only patches have a second suffix to try.
  if (p.platform.empty() && depth == 2) p.platform = platformOf(parts.back(), kCarriedPatchSuffix);
  if (p.platform.empty()) return FeedPlace{};
  p.kind = kKinds[depth];
  if (depth > 0) p.release = parts[0];
  return p;
}

ServedAs servedAsFor(const FeedPlace& place) {
  ServedAs s;
  const bool manifest = place.kind == FeedFileKind::kManifest;
  s.cacheControl = manifest ? kNoCache : kImmutableCacheControl;
  // Tested before the kind, since a signature carries the kind of the file it signs.
  if (place.signature) {
    s.contentType = "text/plain";
  } else if (manifest) {
    s.contentType = "application/json";
  } else if (place.kind == FeedFileKind::kImage) {
    s.contentType = "application/gzip";
  } else {
    s.contentType = "application/octet-stream";
  }
  return s;
}

}  // namespace quorvane
