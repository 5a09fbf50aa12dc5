/*
 * Lists the bucket, chooses from that listing alone what to bring, makes the directories and then
 * fetches the chosen files on parallel jobs. The choice is a Wanted, which the jobs share and only
 * read. Each job gets the signature first, streams the file into a scratch file, and gives it its
 * final name only once the stored SHA-256 and the keys, where there are any, agree. A failure ends
 * the pull with kFeedRefused, and files installed by then stay in the directory.
 */
#include "pull.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "bucket_jobs.h"
#include "feed_layout.h"
#include "hex.h"
#include "object_store.h"
#include "paths.h"
#include "scratch_file.h"
#include "sys.h"
#include "utf8.h"
#include "version_order.h"

namespace quorvane {

namespace {

// Larger than any signature with an untrusted comment of sane length.
constexpr uint64_t kMaxSignatureBytes = 64 << 10;

// What the bucket holds that a publish needs.
struct Wanted {
  std::set<std::string> dirs;        // release directories and markers, "R" and "R/V"
  std::vector<StoredObject> files;   // manifests and chosen images, without signatures
  // Looked up before a signature is requested; signatures count neither in files nor in bytes.
  std::set<std::string> signatures;  // the keys of the signatures the bucket holds
  uint64_t bytes = 0;
};

// Whether every segment of `key` can stand as a name below the directory.
bool keyFits(std::string_view key) {
  // A marker such as "1.2/1.1/" is judged by its segments, without the closing slash.
  if (key.ends_with('/')) key.remove_suffix(1);
  for (std::string_view part : pathComponents(key, PathStyle::kPosix))
    if (!plainNameReason(part).empty() || !unsafeNameReason(part).empty()) return false;
  // A lone "/" is empty by now and is refused, as is an empty segment inside, as in "1.2//x".
  return !key.empty() && key.find("//") == std::string_view::npos;
}

// The releases that hold an image of each platform, newest first.
std::map<std::string, std::vector<const StoredObject*>> imagesByPlatform(
    const std::vector<StoredObject>& objects) {
  // The pointers lead into `objects`, which must outlive the map and stay unchanged.
  std::map<std::string, std::vector<const StoredObject*>> images;
  for (const StoredObject& o : objects) {
    const FeedPlace p = feedPlaceOf(o.key);
    if (p.kind == FeedFileKind::kImage && !p.signature) images[p.platform].push_back(&o);
  }
  for (auto& [platform, list] : images)
    std::sort(list.begin(), list.end(), [](const StoredObject* a, const StoredObject* b) {
      // The arguments are swapped to sort descending: with 1.1, 1.3 and 1.2 the list becomes 1.3,
      // 1.2, 1.1.
      return versionBefore(feedPlaceOf(b->key).release, feedPlaceOf(a->key).release);
    });
  return images;
}

// Sorts the listing into a Wanted. A key that does not fit is reported and left out, and the pull
// goes on.
Wanted choose(const std::vector<StoredObject>& objects, unsigned images) {
  Wanted w;
  std::set<std::string> platforms;
  for (const StoredObject& o : objects) {
    if (!keyFits(o.key)) {
      writeErr("quorvane-feed: " + printable(o.key) + ": no name of a feed, not pulled\n");
      continue;
    }
    const size_t slash = o.key.find('/');
    if (slash != std::string::npos) w.dirs.insert(o.key.substr(0, slash));
    // A marker "R/V/", or what is inside one (a patch).
    const size_t second = slash == std::string::npos ? slash : o.key.find('/', slash + 1);
    // "1.2/1.1/" and "1.2/1.1/x" both give "1.2" above and "1.2/1.1" here; the set keeps each
    // once. A key with fewer slashes adds nothing here.
    if (second != std::string::npos) w.dirs.insert(o.key.substr(0, second));
    const FeedPlace p = feedPlaceOf(o.key);
    if (p.signature) w.signatures.insert(o.key);
    if (p.kind == FeedFileKind::kManifest && !p.signature) {
      w.files.push_back(o);
      platforms.insert(p.platform);
    }
  }
  for (const auto& [platform, list] : imagesByPlatform(objects)) {
    // Images come only for platforms whose manifest was taken above, so the loop over all objects
    // has to finish first.
    if (platforms.count(platform) == 0) continue;
    for (size_t i = 0; i < list.size() && i < images; ++i)
      if (keyFits(list[i]->key)) w.files.push_back(*list[i]);
  }
  for (const StoredObject& f : w.files) w.bytes += f.size;
  return w;
}

// The signature of `key` fetched, checked by the keys where there are any.
bool fetchSignature(const FeedSettings& s, Bucket& b, const std::string& key, const Wanted& w,
                    std::string* text, std::string* why) {
  const std::string sigKey = key + std::string(kSignatureSuffix);
  text->clear();
  // The listing decides whether there is a signature. Without keys a missing one is no error and
  // leaves the text empty; with keys it fails here, before the file itself is fetched.
  if (w.signatures.count(sigKey) == 0) {
    if (s.keys.empty()) return true;
    *why = storeUrl(s.address, key) + " has no signature";
    return false;
  }
  FetchRequest r;
  r.keepBody = true;
  r.maxBytes = kMaxSignatureBytes;
  const Fetched f = getObject(b, sigKey, r);
  if (!f.problem.empty()) {
    *why = "reading " + storeUrl(s.address, sigKey) + ": " + f.problem;
    return false;
  }
  *text = f.body;
  return true;
}

// Writes `bytes` as the file at `key` below the directory, as the publisher
// writes: a temporary beside it, synced, renamed over it.
bool writeSmall(const FeedSettings& s, const std::string& key, std::string_view bytes,
                std::string* why) {
  ScratchFile out;
  const std::string dest = joinPath({s.dir, key});
  // Each step runs only if the one before succeeded, so install never sees a partly written file.
  return out.create(parentPath(dest), why) &&
         out.append({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, why) &&
         out.finish(why) && out.install(dest, nullptr, why);
}

// One file and its signature, the signature checked before either is
// written.
bool pullOne(const FeedSettings& s, Bucket& b, const Wanted& w, const StoredObject& o,
             std::string* why) {
  std::string sigText;
  if (!fetchSignature(s, b, o.key, w, &sigText, why)) return false;
  ScratchFile out;
  const std::string dest = joinPath({s.dir, o.key});
  if (!out.create(parentPath(dest), why)) return false;
  std::string writeProblem;
  FetchRequest r;
  // The size from the listing bounds both the bytes accepted and the time allowed.
  r.maxBytes = o.size;
  r.totalSeconds = fetchBoundForSize(o.size, s.store.timeout);
  r.keepHeaders = {"x-amz-meta-sha256"};
  // Pieces go to the scratch file as they arrive, so a large image is not held in memory; a failed
  // append is kept in writeProblem.
  r.sink = [&](std::span<const uint8_t> piece) { return out.append(piece, &writeProblem); };
  const Fetched f = getObject(b, o.key, r);
  // A local write error is reported ahead of the fetch's own problem, since it is the cause.
  if (!writeProblem.empty() || !f.problem.empty()) {
    *why = !writeProblem.empty() ? writeProblem
                                 : "reading " + storeUrl(s.address, o.key) + ": " + f.problem;
    return false;
  }
  // The comparison applies only to objects stored with this metadata.
  const std::string stored = f.header("x-amz-meta-sha256");
  if (!stored.empty() && stored != hexText(f.digest)) {
    *why = storeUrl(s.address, o.key) + " came with other bytes than it was stored with";
    return false;
  }
  // Uses the BLAKE2b-512 taken during the download, so the file is not read again. A refusal
  // returns before install, leaving the destination as it was.
  if (!s.keys.empty() && !signedByOneOf(s.keys, sigText, f.blake2b, o.key, why)) {
    *why = storeUrl(s.address, o.key) + ": " + *why + "; not pulled";
    return false;
  }
  if (!out.finish(why) || !out.install(dest, nullptr, why)) return false;
  // The text is empty only for an unsigned file pulled without keys, and then no signature file is
  // written.
  if (!sigText.empty() && !writeSmall(s, o.key + std::string(kSignatureSuffix), sigText, why))
    return false;
  printOut("pulled " + o.key + " (" + std::to_string(f.bytes) + " bytes)");
  return true;
}

}  // namespace

int runPull(const FeedSettings& s) {
  Bucket bucket{s.store, s.address, {}};
  std::vector<StoredObject> objects;
  std::string why;
  if (!listObjects(bucket, &objects, &why)) {
    writeErr("quorvane-feed: pull: " + printable(why) + "\n");
    return kFeedRefused;
  }
  const Wanted w = choose(objects, s.images);
  // Comes after the listing, so a bucket that cannot be listed leaves the directory untouched.
  if (!makeDirectoryAll(s.dir, &why)) {
    writeErr("quorvane-feed: pull: " + printable(why) + "\n");
    return kFeedRefused;
  }
  // Every directory must exist before the jobs start, because pullOne creates its scratch file in
  // the destination's parent and makes no directories itself.
  for (const std::string& d : w.dirs) {
    if (!makeDirectoryAll(joinPath({s.dir, d}), &why)) {
      writeErr("quorvane-feed: pull: " + printable(why) + "\n");
      return kFeedRefused;
    }
  }
  if (!forEachOnBuckets(
          bucket, s.jobs, w.files.size(),
          [&](Bucket& b, size_t i, std::string* err) { return pullOne(s, b, w, w.files[i], err); },
          &why)) {
    writeErr("quorvane-feed: pull: " + printable(why) + "\n");
    return kFeedRefused;
  }
  // The count and the bytes cover manifests and images, with sizes as listed; signatures are in
  // neither.
  printOut("pulled " + std::to_string(w.files.size()) + " files (" + std::to_string(w.bytes) +
           " bytes) and " + std::to_string(w.dirs.size()) + " directories from " +
           storeUrl(s.address) + " into " + s.dir);
  return kFeedDone;
}

}  // namespace quorvane
