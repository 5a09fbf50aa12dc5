#include "push.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "bucket_jobs.h"
#include "hex.h"
#include "local_tree.h"
#include "manifest.h"
#include "object_store.h"
#include "paths.h"
#include "progress.h"
#include "scratch_file.h"
#include "sys.h"
#include "utf8.h"
#include "version_order.h"
#include "workers.h"

namespace quorvane {

namespace {

// A manifest of the tree and what the bucket holds in its place.
struct ManifestPush {
  const LocalFile* manifest = nullptr;
  const LocalFile* signature = nullptr;  // none in an unsigned tree
  std::optional<std::string> etag;       // of the bucket's manifest, where it has one
  std::optional<std::string> sigEtag;    // of the bucket's signature, where it has one
  bool same = false;                     // the bucket holds both already, byte for byte
};

struct Plan {
  LocalTree tree;
  std::map<std::string, StoredObject> stored;  // the bucket's listing by key
  std::vector<const LocalFile*> files;         // to store: images and patches
  std::vector<const LocalFile*> signatures;    // to store after them
  std::vector<std::string> markers;            // to store after them
  std::vector<ManifestPush> manifests;         // to store last, platform by platform
  size_t alreadyThere = 0;
  uint64_t bytes = 0;  // of what is to be stored
  // Images and patches whose signature the bucket holds byte for byte.
  std::set<std::string> signedAlike;
};

std::string bytesText(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

bool readTree(const FeedSettings& s, Plan* plan, std::string* why) {
  if (!readLocalTree(s.dir, &plan->tree, why)) return false;
  for (const std::string& key : plan->tree.skipped)
    writeErr("quorvane-feed: " + key + ": no file of a feed, not pushed\n");
  if (plan->tree.files.empty()) {
    *why = s.dir + " holds no feed (no manifest, image or patch)";
    return false;
  }
  return true;
}

bool isPlainMd5(std::string_view etag) {
  return etag.size() == 32 && etag.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether the bucket lists an object at `key` stored whole with the bytes
// of `f`, whose MD5 is known: its size, and its ETag that MD5.
bool listedWhole(const Plan& plan, const LocalFile& f) {
  const auto it = plan.stored.find(f.key);
  return f.hashed.md5 && it != plan.stored.end() && it->second.size == f.size &&
         it->second.etag == hexText(f.md5);
}

// Runs `one` on every file that `take` picks, on every core.
bool forEachFile(Plan* plan, const std::function<bool(const LocalFile&)>& take,
                 const std::function<bool(LocalFile*, std::string*)>& one, std::string* why) {
  std::vector<LocalFile*> picked;
  for (LocalFile& f : plan->tree.files)
    if (take(f)) picked.push_back(&f);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  runOnWorkers(processorCount(), [&] {
    std::string e;
    for (size_t i = next++; i < picked.size() && !failed; i = next++) {
      if (one(picked[i], &e)) continue;
      std::lock_guard<std::mutex> lock(mu);
      if (!failed.exchange(true)) *why = e;
    }
  });
  return !failed;
}

// Each file read once, for what the push needs of it: its SHA-256 to store
// it or to compare it, or only its MD5 where the bucket lists an object of
// its size stored whole (whose ETag is that MD5); with keys, its BLAKE2b-512
// too, to check its signature. Signatures first: an image or patch whose
// signature the bucket holds already, byte for byte, beside an object of its
// size is the one that signature signs, and is not read at all (with keys,
// only to check the signature).
bool hashTree(const FeedSettings& s, Plan* plan, std::string* why) {
  const auto which = [&](const LocalFile& f) {
    Hashes h{false, !s.keys.empty() && !f.place.signature, false};
    const auto it = plan->stored.find(f.key);
    const bool listed = it != plan->stored.end() && it->second.size == f.size;
    if (f.place.kind != FeedFileKind::kManifest && listed && isPlainMd5(it->second.etag)) {
      h.md5 = true;
      if (!f.place.signature && plan->signedAlike.count(f.key) != 0) h.md5 = false;
    } else {
      h.sha256 = true;
    }
    return h;
  };
  const auto hash = [&](LocalFile* f, std::string* e) { return hashLocalFile(f, e, which); };
  const auto firstPass = [](const LocalFile& f) {
    return f.place.signature || f.place.kind == FeedFileKind::kManifest;
  };
  if (!forEachFile(plan, firstPass, hash, why)) return false;
  for (const LocalFile& f : plan->tree.files) {
    if (!f.place.signature || f.place.kind == FeedFileKind::kManifest || !listedWhole(*plan, f))
      continue;
    const std::string signedKey = f.key.substr(0, f.key.size() - kSignatureSuffix.size());
    if (plan->stored.count(signedKey) != 0) plan->signedAlike.insert(signedKey);
  }
  return forEachFile(
      plan, [&](const LocalFile& f) { return !firstPass(f); }, hash, why);
}

const LocalFile* findFile(const LocalTree& tree, const std::string& key) {
  for (const LocalFile& f : tree.files)
    if (f.key == key) return &f;
  return nullptr;
}

// With keys, every file to push must carry a sound signature by one.
bool checkSignatures(const FeedSettings& s, const Plan& plan, std::string* why) {
  if (s.keys.empty()) return true;
  for (const LocalFile& f : plan.tree.files) {
    if (f.place.signature) continue;
    const LocalFile* sig = findFile(plan.tree, f.key + std::string(kSignatureSuffix));
    std::string text, err;
    if (sig == nullptr || !readSmallFile(sig->path, 64 << 10, &text, &err) ||
        !signedByOneOf(s.keys, text, f.blake2b, f.key, &err)) {
      *why = f.path + ": " + (sig == nullptr ? "has no signature" : err) + "; nothing was pushed";
      return false;
    }
  }
  return true;
}

std::string manifestVersion(std::string_view text) {
  current m;
  return checkManifestText(text, &m).empty() ? m.Version : "";
}

// The bucket's manifest in the place of `push`'s, and its signature: their
// ETags, whether they are the tree's already, and a later release refused.
bool readBucketManifest(const FeedSettings& s, Bucket& bucket, const Plan& plan, ManifestPush* push,
                        std::string* why) {
  const LocalFile& local = *push->manifest;
  const std::string sigKey = local.key + std::string(kSignatureSuffix);
  if (plan.stored.count(sigKey) != 0) push->sigEtag = plan.stored.at(sigKey).etag;
  if (plan.stored.count(local.key) == 0) return true;
  FetchRequest r;
  r.keepBody = true;
  r.maxBytes = 16 << 20;
  std::string etag;
  const Fetched f = getObject(bucket, local.key, r, &etag);
  if (!f.problem.empty()) {
    *why = "reading " + storeUrl(s.address, local.key) + ": " + f.problem;
    return false;
  }
  push->etag = etag;
  std::string text, err;
  readSmallFile(local.path, 16 << 20, &text, &err);
  const std::string theirs = manifestVersion(f.body), ours = manifestVersion(text);
  if (!theirs.empty() && !ours.empty() && versionBefore(ours, theirs) && !s.allowDowngrade) {
    *why = storeUrl(s.address, local.key) + " names " + printable(theirs) + ", later than " +
           printable(ours) + " in " + local.path +
           " (-allow-downgrade to push it); nothing was pushed";
    return false;
  }
  push->same = f.digest == local.sha256;
  if (push->signature != nullptr && push->same) {
    const auto it = plan.stored.find(sigKey);
    push->same = it != plan.stored.end() && it->second.size == push->signature->size;
    if (push->same) {
      const Fetched sig = getObject(bucket, sigKey, r);
      push->same = sig.problem.empty() && sig.digest == push->signature->sha256;
    }
  }
  return true;
}

// Whether the image that the manifest of `push` names, and its signature
// where the manifest has one, will be in the bucket: here to be pushed, or
// there already. A manifest that names a missing image is never pushed.
bool namesWhatWillBeThere(const Plan& plan, const ManifestPush& push, std::string* why) {
  std::string text;
  if (!readSmallFile(push.manifest->path, 16 << 20, &text, why)) return false;
  const std::string version = manifestVersion(text);
  if (version.empty()) {
    *why = push.manifest->path + " is no manifest; nothing was pushed";
    return false;
  }
  const std::string image = version + "/" + push.manifest->place.platform + ".gz";
  for (const std::string& key :
       {image, push.signature != nullptr ? image + std::string(kSignatureSuffix) : image}) {
    if (findFile(plan.tree, key) == nullptr && plan.stored.count(key) == 0) {
      *why = push.manifest->path + " names " + key +
             ", which is neither in the tree nor in the bucket; nothing was pushed";
      return false;
    }
  }
  return true;
}

bool listBucket(const FeedSettings& s, Plan* plan, std::string* why) {
  Bucket bucket{s.store, s.address, {}};
  std::vector<StoredObject> objects;
  if (!listObjects(bucket, &objects, why)) return false;
  bool bucketSigned = false;
  for (StoredObject& o : objects) {
    bucketSigned = bucketSigned || o.key.ends_with(kSignatureSuffix);
    plan->stored.emplace(o.key, std::move(o));
  }
  bool treeSigned = false;
  for (const LocalFile& f : plan->tree.files) treeSigned = treeSigned || f.place.signature;
  if (bucketSigned && !treeSigned) {
    *why = storeUrl(s.address) + " holds signatures and " + s.dir +
           " none: publish with the signing key; nothing was pushed";
    return false;
  }
  return true;
}

// The bucket's manifests, -jobs at a time: the answers of one connection
// may wait on each other (a server that sends a body after its head waits
// for the client's delayed acknowledgement).
bool readBucketManifests(const FeedSettings& s, Plan* plan, std::string* why) {
  for (const LocalFile& f : plan->tree.files) {
    if (f.place.kind != FeedFileKind::kManifest || f.place.signature) continue;
    ManifestPush push;
    push.manifest = &f;
    push.signature = findFile(plan->tree, f.key + std::string(kSignatureSuffix));
    if (!namesWhatWillBeThere(*plan, push, why)) return false;
    plan->manifests.push_back(push);
  }
  const Bucket like{s.store, s.address, {}};
  return forEachOnBuckets(
      like, s.jobs, plan->manifests.size(),
      [&](Bucket& b, size_t i, std::string* err) {
        return readBucketManifest(s, b, *plan, &plan->manifests[i], err);
      },
      why);
}

// Whether the bucket's object at the key of `f` has its bytes: by the
// SHA-256 it was stored with, or else by its bytes, fetched.
bool sameInBucket(Bucket& bucket, const LocalFile& f, bool* same, std::string* why) {
  ObjectHead head;
  if (!headObject(bucket, f.key, &head, why)) return false;
  if (!head.exists || head.size != f.size) {
    *same = !head.exists;  // gone since the listing: stored anew, where none is
    return true;
  }
  if (!head.sha256.empty()) {
    *same = head.sha256 == hexText(f.sha256);
    return true;
  }
  FetchRequest r;
  r.maxBytes = f.size;
  r.sink = [](std::span<const uint8_t>) { return true; };
  const Fetched got = getObject(bucket, f.key, r);
  if (!got.problem.empty()) {
    *why = "reading " + f.key + ": " + got.problem;
    return false;
  }
  *same = got.digest == f.sha256;
  return true;
}

// The tree's images, patches and signatures against the bucket's: what is
// there is passed over where its bytes are the same, and stops the push
// where they are not. The listing tells most: an object stored in one piece
// has the MD5 of its bytes as its ETag; the others are asked for the SHA-256
// they were stored with.
bool compareImmutable(const FeedSettings& s, Plan* plan, std::string* why) {
  std::vector<LocalFile*> there;
  for (LocalFile& f : plan->tree.files) {
    if (f.place.kind == FeedFileKind::kManifest) continue;
    const auto it = plan->stored.find(f.key);
    if (listedWhole(*plan, f) || (it != plan->stored.end() && it->second.size == f.size &&
                                  plan->signedAlike.count(f.key) != 0)) {
      ++plan->alreadyThere;  // these bytes, by their MD5 or by their signature
    } else if (it != plan->stored.end()) {
      there.push_back(&f);
    } else {
      (f.place.signature ? plan->signatures : plan->files).push_back(&f);
      plan->bytes += f.size;
    }
  }
  std::vector<char> same(there.size(), 0);
  std::vector<std::string> differ;
  std::mutex mu;
  const Bucket like{s.store, s.address, {}};
  if (!forEachOnBuckets(
          like, s.jobs, there.size(),
          [&](Bucket& b, size_t i, std::string* err) {
            bool is = false;
            if (!there[i]->hashed.sha256 && !hashLocalFile(there[i], err, [](const LocalFile&) {
                  return Hashes{true, false, false};
                }))
              return false;
            if (!sameInBucket(b, *there[i], &is, err)) return false;
            if (!is) {
              std::lock_guard<std::mutex> lock(mu);
              differ.push_back(there[i]->key);
            }
            same[i] = is;
            return true;
          },
          why))
    return false;
  if (!differ.empty()) {
    std::sort(differ.begin(), differ.end());
    for (const std::string& key : differ)
      writeErr("quorvane-feed: " + storeUrl(s.address, key) + " holds other bytes than " +
               joinPath({s.dir, key}) + "\n");
    *why =
        "an image, patch or signature once published must never change (caches keep it as "
        "immutable for a year): publish a new release instead; nothing was pushed";
    return false;
  }
  plan->alreadyThere += there.size();
  for (const std::string& m : plan->tree.markers)
    if (plan->stored.count(m) == 0) plan->markers.push_back(m);
  return true;
}

// The upload of `f`, read from its file, under `when`.
Upload uploadOf(const LocalFile& f, const std::shared_ptr<ReadableFile>& in, Upload::When when,
                const std::string& etag, std::atomic<uint64_t>* sent, unsigned jobs) {
  Upload u;
  u.key = f.key;
  u.size = f.size;
  u.sha256 = f.sha256;
  const ServedAs served = servedAsFor(f.place);
  u.contentType = served.contentType;
  u.cacheControl = served.cacheControl;
  u.when = when;
  u.etag = etag;
  u.readAt = [in](uint64_t offset, std::span<uint8_t> out, std::string* why) {
    return in->read(offset, out, why);
  };
  u.progress = [sent](uint64_t bytes) { *sent += bytes; };
  u.jobs = jobs;
  return u;
}

// What a push says of each object it stored: printed above the progress
// line, where one is drawn.
using Say = std::function<void(const std::string& line)>;

bool store(Bucket& b, const LocalFile& f, Upload::When when, const std::optional<std::string>& etag,
           std::atomic<uint64_t>* sent, const Say& say, std::string* why, unsigned jobs = 1) {
  auto in = std::make_shared<ReadableFile>();
  if (!in->open(f.path, why)) return false;
  if (in->size() != f.size) {
    *why = f.path + " changed while it was pushed";
    return false;
  }
  const PutOutcome out = putObject(
      b, uploadOf(f, in, etag ? when : Upload::When::kAbsent, etag.value_or(""), sent, jobs), why);
  if (out == PutOutcome::kConditionFailed && f.place.kind != FeedFileKind::kManifest) {
    // Stored by another push since the listing: the same bytes, or a refusal.
    bool same = false;
    if (!sameInBucket(b, f, &same, why)) return false;
    if (same) return true;
    *why = storeUrl(b.address, f.key) + " was stored with other bytes by another push meanwhile";
    return false;
  }
  if (out == PutOutcome::kConditionFailed) {
    *why = "another push changed " + storeUrl(b.address, f.key) +
           " since this one read the bucket: its manifests stay as that push left them; run "
           "this push again to see where the bucket stands";
    return false;
  }
  if (out == PutOutcome::kStored) say("pushed " + f.key + " (" + bytesText(f.size) + ")");
  return out == PutOutcome::kStored;
}

bool storeMarker(Bucket& b, const std::string& key, const Say& say, std::string* why) {
  Upload u;
  u.key = key;
  Sha256 sha;
  if (!sha.finish(&u.sha256, why)) return false;
  u.contentType = "application/octet-stream";
  u.cacheControl = std::string(kImmutableCacheControl);
  u.readAt = [](uint64_t, std::span<uint8_t>, std::string*) { return true; };
  const PutOutcome out = putObject(b, u, why);
  if (out == PutOutcome::kFailed) return false;
  say("pushed " + key);
  return true;  // a marker stored meanwhile by another push is the same
}

void printPlan(const Plan& plan) {
  for (const auto* group : {&plan.files, &plan.signatures})
    for (const LocalFile* f : *group)
      printOut("would push " + f->key + " (" + bytesText(f->size) + ")");
  for (const std::string& m : plan.markers) printOut("would push " + m);
  for (const ManifestPush& m : plan.manifests) {
    if (m.same) continue;
    if (m.signature != nullptr)
      printOut("would push " + m.signature->key + " (" + bytesText(m.signature->size) + ")");
    printOut("would push " + m.manifest->key + " (" + bytesText(m.manifest->size) + ")");
  }
}

bool storeAll(const FeedSettings& s, const Plan& plan, std::string* why) {
  std::atomic<uint64_t> sent{0};
  TerminalProgress progress(
      [&] { return "quorvane-feed: pushing " + bytesOfTotal(sent.load(), plan.bytes); },
      std::chrono::milliseconds(500));
  std::mutex said;
  const Say say = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(said);
    progress.print(line);
  };
  const Bucket like{s.store, s.address, {}};
  // What goes up in parts goes one file at a time, its parts -jobs at a
  // time; the rest -jobs files at a time.
  for (const auto* group : {&plan.files, &plan.signatures}) {
    std::vector<const LocalFile*> whole, inParts;
    for (const LocalFile* f : *group) (f->size > kMultipartFrom ? inParts : whole).push_back(f);
    Bucket b{s.store, s.address, {}};
    for (const LocalFile* f : inParts)
      if (!store(b, *f, Upload::When::kAbsent, std::nullopt, &sent, say, why, s.jobs)) return false;
    if (!forEachOnBuckets(
            like, s.jobs, whole.size(),
            [&](Bucket& b, size_t i, std::string* err) {
              return store(b, *whole[i], Upload::When::kAbsent, std::nullopt, &sent, say, err);
            },
            why))
      return false;
  }
  if (!forEachOnBuckets(
          like, s.jobs, plan.markers.size(),
          [&](Bucket& b, size_t i, std::string* err) {
            return storeMarker(b, plan.markers[i], say, err);
          },
          why))
    return false;
  Bucket b{s.store, s.address, {}};
  for (const ManifestPush& m : plan.manifests) {
    if (m.same) continue;
    if (m.signature != nullptr &&
        !store(b, *m.signature, Upload::When::kMatches, m.sigEtag, &sent, say, why))
      return false;
    if (!store(b, *m.manifest, Upload::When::kMatches, m.etag, &sent, say, why)) return false;
  }
  return true;
}

}  // namespace

int runPush(const FeedSettings& s) {
  auto plan = std::make_unique<Plan>();
  std::string why;
  if (!readTree(s, plan.get(), &why) || !listBucket(s, plan.get(), &why) ||
      !hashTree(s, plan.get(), &why) || !checkSignatures(s, *plan, &why) ||
      !readBucketManifests(s, plan.get(), &why) || !compareImmutable(s, plan.get(), &why)) {
    writeErr("quorvane-feed: push: " + printable(why) + "\n");
    return kFeedRefused;
  }
  size_t manifests = 0;
  for (const ManifestPush& m : plan->manifests) manifests += m.same ? 0 : 1;
  if (s.dryRun) {
    printPlan(*plan);
    printOut("dry run: nothing was pushed");
    return kFeedDone;
  }
  if (!storeAll(s, *plan, &why)) {
    writeErr("quorvane-feed: push: " + printable(why) + "\n");
    return kFeedRefused;
  }
  printOut("pushed " + std::to_string(plan->files.size() + plan->signatures.size()) + " files (" +
           bytesText(plan->bytes) + "), " + std::to_string(plan->markers.size()) + " markers and " +
           std::to_string(manifests) + " manifests to " + storeUrl(s.address) + "; " +
           std::to_string(plan->alreadyThere) + " files were there already");
  return kFeedDone;
}

}  // namespace quorvane
