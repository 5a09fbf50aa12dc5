#include "verify.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base64.h"
#include "bucket_check.h"
#include "duration.h"
#include "feed_layout.h"
#include "fetch.h"
#include "image_check.h"
#include "manifest.h"
#include "options.h"
#include "patch_check.h"
#include "paths.h"
#include "progress.h"
#include "signature.h"
#include "sys.h"
#include "temp_name.h"
#include "utf8.h"
#include "version_order.h"
#include "workers.h"

namespace quorvane {

namespace {

// Larger than any manifest a publish writes for a description of sane length.
constexpr uint64_t kMaxManifestBytes = uint64_t{16} << 20;
// Longer than any path a host takes: a version that long names no image.
constexpr size_t kMaxVersionBytes = 4096;
// Larger than any signature with an untrusted comment of sane length.
constexpr uint64_t kMaxSignatureBytes = 64 << 10;

struct Settings {
  std::string dir;
  std::string url;
  bool currentOnly = false;
  unsigned timeout = 30;
  uint64_t memoryLimit = 0;
  std::optional<PublicKey> publicKey;  // every file must be signed by it
  std::string caFile;                  // the authorities HTTPS trusts; "" for the system's
  // With an s3:// URL: the bucket checked against the tree.
  std::optional<StoreAddress> bucket;
  StoreSettings store;
  uint64_t expiresWithin = 0;  // seconds: a manifest's signature must stay fresh longer
};

struct Problem {
  std::string path;
  std::string what;
  bool operator<(const Problem& o) const { return path != o.path ? path < o.path : what < o.what; }
};

// A manifest, and of its text only what the checks need later: its size
// and digest, to compare with what is served, and what it names.
struct Manifest {
  std::string platform;
  std::string path;
  bool read = false;       // its text was read
  uint64_t textBytes = 0;  // when read
  Sha256Digest textDigest{};
  Blake2bDigest textBlake2b{};
  bool whole = false;  // of the publisher's form
  std::string version;
  Sha256Digest contentDigest{};
  std::string imagePath;  // of the image it names; "" when it names none that can be
};

// When a file's signature says it was signed: the release it belongs to
// and the time, for telling a manifest rolled back to an earlier publish.
struct Signed {
  std::string platform;
  std::string release;
  std::optional<int64_t> at;  // once its signature was found sound
};

struct ImageJob {
  std::string path;
  std::string treePath;               // as clients ask for it, and its signature names it
  const Manifest* current = nullptr;  // the manifest that names it, if one does
  Signed sig;
  ImageCheck result;
};

// A top-level directory and what it holds.
struct TopDir {
  std::string name;
  std::set<std::string> subdirs;
  std::set<std::string> files;
  std::map<std::string, std::set<std::string>> markerFiles;  // by subdirectory: patches, signatures
};

// A patch <R>/<V>/<platform>.bsdiff and what it must rebuild.
struct PatchJob {
  std::string path;
  std::string treePath;
  std::string oldImage;              // R's image of the platform
  const ImageJob* target = nullptr;  // V's image of the platform
  Signed sig;                        // of release V
  PatchCheck result;
};

// What the checks find, phase by phase.
struct Tree {
  std::set<std::string> files;  // at the top
  std::vector<TopDir> dirs;
  std::vector<Manifest> manifests;
  std::set<std::string> releaseDirs;  // names of the top-level directories that are releases
  std::vector<ImageJob> jobs;
  std::vector<PatchJob> patches;
  uint64_t fetched = 0, fetchedBytes = 0;
  FetchSession session;  // the served files' fetches share its connection
  std::vector<Problem> problems;
  size_t expiringSoon = 0;  // of the problems, signatures that expire within -expires-within

  void problem(const std::string& path, const std::string& what) {
    problems.push_back({path, what});
  }
};

// The platform an image or manifest file name stands for: `name` without
// `suffix`; "" when it has no such suffix, or nothing before it.
std::string platformOf(const std::string& name, std::string_view suffix) {
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return "";
  return name.substr(0, name.size() - suffix.size());
}

// The top level: the manifests, the directories with what they hold, and
// leftover temporaries. False when `dir` can't be listed at all.
bool scanTopLevel(const std::string& dir, Tree* tree) {
  std::vector<DirEntry> top;
  std::string err;
  if (!listDirectory(dir, &top, &err)) {
    writeErr("quorvane-verify: " + printable(err) + "\n");
    return false;
  }
  const std::string leftover = "a temporary file that a publish left";
  for (const DirEntry& e : top) {
    const std::string path = joinPath({dir, e.name});
    const std::string platform = platformOf(e.name, ".json");
    if (e.isDir) {
      // A directory in a manifest's place hides that platform from clients.
      if (!platform.empty()) tree->problem(path, "a directory where a manifest belongs");
      TopDir d{e.name, {}, {}, {}};
      std::vector<DirEntry> inside;
      if (!listDirectory(path, &inside, &err)) {
        tree->problem(path, err);
      } else {
        for (const DirEntry& i : inside) {
          (i.isDir ? d.subdirs : d.files).insert(i.name);
          if (!i.isDir && (isTemporaryName(i.name) || isJournalName(i.name)))
            tree->problem(joinPath({path, i.name}), leftover);
        }
        // What the marker directories hold: patches and their signatures.
        std::vector<DirEntry> marker;
        for (const std::string& sub : d.subdirs) {
          if (!listDirectory(joinPath({path, sub}), &marker, &err)) continue;
          for (const DirEntry& m : marker)
            if (!m.isDir) d.markerFiles[sub].insert(m.name);
        }
      }
      tree->dirs.push_back(std::move(d));
      continue;
    }
    tree->files.insert(e.name);
    if (isTemporaryName(e.name) || isJournalName(e.name)) {
      tree->problem(path, leftover);
    } else if (!platform.empty()) {
      Manifest m;
      m.platform = platform;
      m.path = path;
      tree->manifests.push_back(std::move(m));
    }
  }
  if (tree->manifests.empty()) tree->problem(dir, "no manifest found (no *.json at the top)");
  return true;
}

// Each manifest read and checked in turn, its text dropped once checked, so
// that memory does not grow with their number or size.
void readManifests(const std::string& dir, Tree* tree) {
  std::string text;
  for (Manifest& m : tree->manifests) {
    std::string why;
    if (!readSmallFile(m.path, kMaxManifestBytes, &text, &why)) {
      tree->problem(m.path, why);
      continue;
    }
    m.read = true;
    m.textBytes = text.size();
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()),
                                         text.size());
    m.textBlake2b = blake2b(bytes);
    Sha256 sha;
    sha.update(bytes);
    if (!sha.finish(&m.textDigest, &why)) {
      tree->problem(m.path, why);
      continue;
    }
    current read;
    why = checkManifestText(text, &read);
    if (!why.empty()) {
      tree->problem(m.path, why);
      continue;
    }
    m.whole = true;
    if (read.Version.size() > kMaxVersionBytes) {
      tree->problem(m.path, "names a version of " + std::to_string(read.Version.size()) +
                                " bytes, longer than any path");
      continue;
    }
    m.version = std::move(read.Version);
    m.contentDigest = read.Sha256;
    why = unsafeNameReason(m.version);
    if (!why.empty()) {
      tree->problem(m.path, "names version " + m.version + ", which " + why);
      continue;
    }
    m.imagePath = joinPath({dir, m.version, m.platform + ".gz"});
  }
  text = std::string();
}

// The images to check: the one each manifest names, and (unless
// `currentOnly`) every other image in a release directory, that is a
// top-level directory that holds an image of a platform with a manifest or
// that a manifest names as its version. An image whose platform has no
// manifest is a problem: no client can find it.
void collectImages(const std::string& dir, bool currentOnly, Tree* tree) {
  std::set<std::string> platforms, paths;
  for (const Manifest& m : tree->manifests) {
    platforms.insert(m.platform);
    if (!m.imagePath.empty()) {
      tree->jobs.push_back(ImageJob{m.imagePath,
                                    treePath(m.version, m.platform + ".gz"),
                                    &m,
                                    {m.platform, m.version, {}},
                                    {}});
      paths.insert(m.imagePath);
      tree->releaseDirs.insert(m.version);
    }
  }
  for (const TopDir& d : tree->dirs) {
    if (std::none_of(platforms.begin(), platforms.end(),
                     [&](const std::string& p) { return d.files.contains(p + ".gz"); }))
      continue;
    tree->releaseDirs.insert(d.name);
  }
  for (const TopDir& d : tree->dirs) {
    if (!tree->releaseDirs.contains(d.name)) continue;
    for (const std::string& file : d.files) {
      const std::string platform = platformOf(file, ".gz");
      if (platform.empty()) continue;
      const std::string path = joinPath({dir, d.name, file});
      if (!platforms.contains(platform))
        tree->problem(path, "an image of platform " + platform + ", which has no manifest");
      if (!currentOnly && paths.insert(path).second)
        tree->jobs.push_back(
            ImageJob{path, treePath(d.name, file), nullptr, {platform, d.name, {}}, {}});
    }
  }
  // Only directories that exist are releases to link by markers.
  std::erase_if(tree->releaseDirs, [&](const std::string& name) {
    return std::none_of(tree->dirs.begin(), tree->dirs.end(),
                        [&](const TopDir& d) { return d.name == name; });
  });
}

// Checks the images on `workers` threads, which share `memoryLimit`: each
// checks in memory an image of up to its share, holding at most about twice
// that at once, and streams a larger one. On a terminal a line tells how far
// it is, by the bytes of images read.
void checkImages(std::vector<ImageJob>& jobs, unsigned workers, uint64_t memoryLimit,
                 FileDigests wanted) {
  const uint64_t share = std::max<uint64_t>(memoryLimit / workers, 256 << 10);
  // The total is only shown on a terminal: the sizes cost an open each.
  uint64_t total = 0;
  for (size_t i = 0; i < jobs.size() && errorIsTerminal(); ++i) {
    FileHandle file = kNoFile;
    uint64_t size = 0;
    std::string err;
    if (openRegularFile(jobs[i].path, &file, &size, &err)) closeFile(file);
    total += size;
  }
  std::atomic<uint64_t> bytes{0};
  std::atomic<size_t> next{0}, done{0};
  TerminalProgress progress(
      [&] {
        return "quorvane-verify: " + std::to_string(done.load()) + " of " +
               std::to_string(jobs.size()) + " images, " + bytesOfTotal(bytes.load(), total);
      },
      std::chrono::milliseconds(0));
  auto work = [&] {
    ImageScratch scratch;
    for (size_t i; (i = next++) < jobs.size();) {
      jobs[i].result =
          checkImage(jobs[i].path, share, wanted, &scratch, [&bytes](uint64_t n) { bytes += n; });
      ++done;
    }
  };
  runOnWorkers(std::min<unsigned>(workers, static_cast<unsigned>(std::max<size_t>(jobs.size(), 1))),
               work);
}

// What the image checks found, and whether each current image holds what
// its manifest names.
void judgeImages(Tree* tree, uint64_t* fileBytes, uint64_t* contentBytes) {
  for (const ImageJob& j : tree->jobs) {
    *fileBytes += j.result.fileBytes;
    *contentBytes += j.result.contentBytes;
    if (!j.result.problem.empty()) {
      tree->problem(j.path, j.result.problem);
    } else if (j.current != nullptr && j.result.contentDigest != j.current->contentDigest) {
      tree->problem(j.path, "its content's SHA-256 is " + base64(j.result.contentDigest) + ", " +
                                j.current->path + " names " + base64(j.current->contentDigest));
    }
  }
}

// The patches in the marker directories of the releases, each against the
// image it must rebuild: one into an image that was not checked (-images
// current) is left alone, one into an image that is not there is a problem.
void collectPatches(const std::string& dir, bool currentOnly, Tree* tree) {
  std::map<std::string, const ImageJob*> jobByPath;
  for (const ImageJob& j : tree->jobs) jobByPath[j.path] = &j;
  for (const TopDir& d : tree->dirs) {
    for (const auto& [sub, files] : d.markerFiles) {
      for (const std::string& file : files) {
        std::string platform = platformOf(file, kPatchSuffix);
        if (platform.empty()) platform = platformOf(file, kCarriedPatchSuffix);
        if (platform.empty()) continue;
        const std::string path = joinPath({dir, d.name, sub, file});
        const std::string target = joinPath({dir, sub, platform + ".gz"});
        const auto job = jobByPath.find(target);
        if (job == jobByPath.end()) {
          if (!currentOnly) tree->problem(path, "a patch into " + target + ", which is not there");
          continue;
        }
        if (!job->second->result.problem.empty()) continue;  // told already
        tree->patches.push_back({path,
                                 treePath(d.name, treePath(sub, file)),
                                 joinPath({dir, d.name, platform + ".gz"}),
                                 job->second,
                                 {platform, sub, {}},
                                 {}});
      }
    }
  }
}

// Checks the patches on `workers` threads, which share `memoryLimit`.
void checkPatches(std::vector<PatchJob>& patches, unsigned workers, uint64_t memoryLimit,
                  FileDigests wanted) {
  const uint64_t share = std::max<uint64_t>(memoryLimit / workers, 256 << 10);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < patches.size();) {
      PatchJob& p = patches[i];
      p.result = checkPatch(p.path, p.oldImage, p.target->result.contentBytes,
                            p.target->result.contentDigest, share, wanted);
    }
  };
  runOnWorkers(
      std::min<unsigned>(workers, static_cast<unsigned>(std::max<size_t>(patches.size(), 1))),
      work);
}

void judgePatches(Tree* tree) {
  for (const PatchJob& p : tree->patches)
    if (!p.result.problem.empty()) tree->problem(p.path, p.result.problem);
}

// A signature whose file is gone: what it signed was removed or renamed.
void checkDanglingSignatures(const std::string& where, const std::set<std::string>& files,
                             Tree* tree) {
  for (const std::string& name : files) {
    const std::string file = platformOf(name, kSignatureSuffix);
    if (!file.empty() && !files.contains(file))
      tree->problem(joinPath({where, name}), "a signature of " + file + ", which is not there");
  }
}

// The signature beside the file at `path`, by `key`, of the file whose
// digest is `digest` and whose path in the tree is `treePath`.
// Returns the time it was signed at, when it is sound and says one.
std::optional<int64_t> checkSignatureOnDisk(const PublicKey& key, const std::string& path,
                                            const Blake2bDigest& digest,
                                            const std::string& treePath, Tree* tree) {
  std::string text, why;
  if (!readSmallFile(path + std::string(kSignatureSuffix), kMaxSignatureBytes, &text, &why)) {
    tree->problem(path, "not signed: " + why);
  } else if (why = checkSignature(key, text, digest, treePath); !why.empty()) {
    tree->problem(path + std::string(kSignatureSuffix), why);
  } else {
    int64_t at = 0;
    if (signatureTime(text, &at)) return at;
  }
  return std::nullopt;
}

// A manifest signed before a signed image or patch of a later release of
// its platform was: a manifest (with its signature) put back from an earlier
// publish, which holds clients on an older release.
void checkRollBack(const Manifest& m, int64_t signedAt, const Signed& later,
                   const std::string& laterPath, Tree* tree) {
  if (later.platform != m.platform || !later.at || *later.at <= signedAt ||
      !versionBefore(m.version, later.release))
    return;
  tree->problem(m.path, "signed at " + std::to_string(signedAt) + ", before " + laterPath +
                            " of the later release " + later.release + " (signed at " +
                            std::to_string(*later.at) + "): a manifest rolled back?");
}

// The image a signed manifest names, and each patch to its release, were
// signed at its release's publish time: the manifest's own, or where it
// was signed again later, the publish time its signature names. A client
// refuses any other.
void checkPublishTime(const Manifest& m, int64_t signedAt, Tree* tree) {
  std::string text, why;
  ManifestTerms terms;
  if (!readSmallFile(m.path + std::string(kSignatureSuffix), kMaxSignatureBytes, &text, &why) ||
      !signatureTerms(text, &terms, &why))
    return;
  const int64_t published = terms.published.value_or(signedAt);
  const auto check = [&](const Signed& sig, const std::string& path) {
    if (sig.at && *sig.at != published)
      tree->problem(path, "signed at " + std::to_string(*sig.at) + ", not at " +
                              std::to_string(published) + ", when " + m.path +
                              " says its release was published: clients refuse it");
  };
  for (const ImageJob& j : tree->jobs)
    if (j.current == &m) check(j.sig, j.path);
  for (const PatchJob& p : tree->patches)
    if (p.target != nullptr && p.target->current == &m) check(p.sig, p.path);
}

// Every signature has its file; with a public key, every manifest and
// image that was read whole carries a sound signature by that key, one
// that names the file's own path.
void checkSignatures(const Settings& s, Tree* tree) {
  checkDanglingSignatures(s.dir, tree->files, tree);
  for (const TopDir& d : tree->dirs) {
    checkDanglingSignatures(joinPath({s.dir, d.name}), d.files, tree);
    for (const auto& [sub, files] : d.markerFiles)
      checkDanglingSignatures(joinPath({s.dir, d.name, sub}), files, tree);
  }
  if (!s.publicKey) return;
  for (ImageJob& j : tree->jobs)
    if (j.result.problem.empty())
      j.sig.at = checkSignatureOnDisk(*s.publicKey, j.path, j.result.fileBlake2b, j.treePath, tree);
  for (PatchJob& p : tree->patches)
    if (p.result.problem.empty())
      p.sig.at = checkSignatureOnDisk(*s.publicKey, p.path, p.result.fileBlake2b, p.treePath, tree);
  for (const Manifest& m : tree->manifests) {
    if (!m.read) continue;
    const std::optional<int64_t> at =
        checkSignatureOnDisk(*s.publicKey, m.path, m.textBlake2b, m.platform + ".json", tree);
    if (!at || !m.whole) continue;
    for (const ImageJob& j : tree->jobs) checkRollBack(m, *at, j.sig, j.path, tree);
    for (const PatchJob& p : tree->patches) checkRollBack(m, *at, p.sig, p.path, tree);
    checkPublishTime(m, *at, tree);
  }
}

// Each manifest's signature's terms well-formed, and where it carries an
// expiry, fresh now and for -expires-within longer.
void checkFreshness(const Settings& s, Tree* tree) {
  const int64_t now = std::time(nullptr);
  for (const Manifest& m : tree->manifests) {
    const std::string sigPath = m.path + std::string(kSignatureSuffix);
    std::string text, why;
    ManifestTerms terms;
    if (!tree->files.contains(m.platform + ".json" + std::string(kSignatureSuffix)) ||
        !readSmallFile(sigPath, kMaxSignatureBytes, &text, &why))
      continue;
    // A signature that is none is reported with the signatures' check.
    if (Signature sig; !parseSignature(text, &sig, &why)) continue;
    if (!signatureTerms(text, &terms, &why)) {
      tree->problem(sigPath, why);
      continue;
    }
    if (!terms.expires) continue;
    if (*terms.expires < now) {
      tree->problem(sigPath, "expired at " + utcText(*terms.expires) +
                                 ": clients refuse the feed as stale; publish again to renew it");
    } else if (s.expiresWithin > 0 &&
               *terms.expires < now + static_cast<int64_t>(s.expiresWithin)) {
      tree->problem(sigPath, "expires at " + utcText(*terms.expires) + ", within " +
                                 durationText(s.expiresWithin) + ": renew it before then");
      ++tree->expiringSoon;
    }
  }
}

// A manifest that names an older release than another release of its
// platform holds (a publisher who put an old version back): every client of
// the newer release takes no update from it.
void checkOlderThanPublished(Tree* tree) {
  const auto holdsImage = [](const TopDir& d, const Manifest& m) {
    return d.files.contains(m.platform + ".gz");
  };
  for (const Manifest& m : tree->manifests) {
    // Only a manifest whose own image is there: one that names none is a
    // problem of its own already.
    if (!m.whole || std::none_of(tree->dirs.begin(), tree->dirs.end(), [&](const TopDir& d) {
          return d.name == m.version && holdsImage(d, m);
        }))
      continue;
    const TopDir* newest = nullptr;
    for (const TopDir& d : tree->dirs)
      if (tree->releaseDirs.contains(d.name) && holdsImage(d, m) &&
          versionBefore(m.version, d.name) && (!newest || versionBefore(newest->name, d.name)))
        newest = &d;
    if (newest != nullptr)
      tree->problem(m.path, "names release " + m.version + ", older than release " + newest->name +
                                ", which holds an image of " + m.platform +
                                ": its clients take no update from this manifest");
  }
}

// Of every two releases, one holds a directory named after the other's version.
void checkMarkers(const std::string& dir, Tree* tree) {
  std::map<std::string, const TopDir*> byName;
  for (const TopDir& d : tree->dirs) byName[d.name] = &d;
  const std::vector<std::string> releases(tree->releaseDirs.begin(), tree->releaseDirs.end());
  for (size_t a = 0; a < releases.size(); ++a)
    for (size_t b = a + 1; b < releases.size(); ++b)
      if (!byName[releases[a]]->subdirs.contains(releases[b]) &&
          !byName[releases[b]]->subdirs.contains(releases[a]))
        tree->problem(joinPath({dir, releases[a]}),
                      "neither it nor " + joinPath({dir, releases[b]}) +
                          " holds a directory named after the other's version");
}

// Fetches `url` as `accept` asks, at most `expected` bytes; counts it.
Fetched fetchCounted(const Settings& s, const std::string& url, Accept accept, uint64_t expected,
                     Tree* tree, bool keepBody = false) {
  FetchRequest request;
  request.accept = accept;
  request.maxBytes = expected;
  request.timeout = s.timeout;
  request.caFile = s.caFile;
  request.keepBody = keepBody;
  request.session = &tree->session;
  Fetched got = fetch(url, request);
  ++tree->fetched;
  tree->fetchedBytes += got.bytes;
  return got;
}

// The signature that the web server serves for the file it served at
// `url`, checked against those served bytes.
void checkServedSignature(const Settings& s, const std::string& url, const Fetched& file,
                          const std::string& treePath, Tree* tree) {
  const std::string sigUrl = url + std::string(kSignatureSuffix);
  const Fetched got = fetchCounted(s, sigUrl, Accept::kIdentity, kMaxSignatureBytes, tree, true);
  if (!got.problem.empty())
    tree->problem(sigUrl, got.problem);
  else if (std::string why = checkSignature(*s.publicKey, got.body, file.blake2b, treePath);
           !why.empty())
    tree->problem(sigUrl, "of the bytes served at " + url + ": " + why);
}

// The file that the web server serves for `treePath` (its components
// percent-encoded into the URL) against the one on disk at `path`, of
// `bytes` bytes whose SHA-256 is `digest`; with a public key, its signature
// against the bytes served. A file served with a content encoding is a
// problem: clients would get other bytes than the ones signed.
void checkServedFile(const Settings& s, const std::string& path, const std::string& treePath,
                     uint64_t bytes, const Sha256Digest& digest, Tree* tree) {
  std::vector<std::string_view> names;
  for (size_t at = 0; at <= treePath.size();) {
    const size_t slash = std::min(treePath.find('/', at), treePath.size());
    names.push_back(std::string_view(treePath).substr(at, slash - at));
    at = slash + 1;
  }
  const std::string url = urlOf(s.url, names);
  const Fetched got = fetchCounted(s, url, Accept::kIdentity, bytes, tree);
  if (!got.problem.empty()) {
    tree->problem(url, got.problem);
  } else if (!got.contentEncoding.empty() && got.contentEncoding != "identity") {
    tree->problem(url, "served with Content-Encoding: " + got.contentEncoding +
                           ", so clients receive other bytes than " + path);
  } else if (got.bytes != bytes || got.digest != digest) {
    tree->problem(url, "served " + std::to_string(got.bytes) + " bytes that differ from " + path +
                           " (" + std::to_string(bytes) + " bytes)");
  }
  if (got.problem.empty() && s.publicKey) checkServedSignature(s, url, got, treePath, tree);
}

// What the web server at `url` serves: each manifest, as it is and as a
// client that accepts gzip gets it (a server may send a stale precompressed
// copy then), every image and patch that was read whole on disk, each with
// the bytes on disk; with a public key, the signature of each, with the
// bytes served.
void checkServed(const Settings& s, Tree* tree) {
  for (const Manifest& m : tree->manifests) {
    if (!m.read) continue;
    const std::string manifestUrl = urlOf(s.url, {m.platform + ".json"});
    Fetched got = fetchCounted(s, manifestUrl, Accept::kIdentity, m.textBytes, tree);
    if (!got.problem.empty())
      tree->problem(manifestUrl, got.problem);
    else if (!got.contentEncoding.empty() && got.contentEncoding != "identity")
      tree->problem(manifestUrl, "served with Content-Encoding: " + got.contentEncoding +
                                     " when asked for the identity encoding");
    else if (got.bytes != m.textBytes || got.digest != m.textDigest)
      tree->problem(manifestUrl, "served bytes differ from " + m.path);
    if (got.problem.empty() && s.publicKey)
      checkServedSignature(s, manifestUrl, got, m.platform + ".json", tree);
    got = fetchCounted(s, manifestUrl, Accept::kGzip, m.textBytes, tree);
    if (!got.problem.empty())
      tree->problem(manifestUrl, "to a client that accepts gzip: " + got.problem);
    else if (got.bytes != m.textBytes || got.digest != m.textDigest)
      tree->problem(manifestUrl, "a client that accepts gzip gets other bytes than " + m.path +
                                     " (a stale precompressed copy?)");
  }
  // The images and patches, where the ones on disk could be read to compare with.
  for (const ImageJob& j : tree->jobs)
    if (j.result.fileBytes > 0 && j.result.problem.empty())
      checkServedFile(s, j.path, j.treePath, j.result.fileBytes, j.result.fileDigest, tree);
  for (const PatchJob& p : tree->patches)
    if (p.result.problem.empty())
      checkServedFile(s, p.path, p.treePath, p.result.bytes, p.result.fileDigest, tree);
}

// Prints the problems, names and texts made safe for a terminal, and the
// summary line; returns the exit status.
int report(const Settings& s, Tree* tree, uint64_t fileBytes, uint64_t contentBytes) {
  std::sort(tree->problems.begin(), tree->problems.end());
  for (const Problem& p : tree->problems) printOut(printable(p.path + ": " + p.what));
  std::string summary =
      "manifests: " + std::to_string(tree->manifests.size()) +
      ", images: " + std::to_string(tree->jobs.size()) +
      (tree->patches.empty() ? "" : ", patches: " + std::to_string(tree->patches.size())) +
      ", bytes: " + std::to_string(fileBytes) + " (content " + std::to_string(contentBytes) + ")";
  if (!s.url.empty() && !s.bucket)
    summary += ", fetched: " + std::to_string(tree->fetched) + " files, " +
               std::to_string(tree->fetchedBytes) + " bytes";
  summary += ", problems: " + std::to_string(tree->problems.size());
  printOut(summary);
  if (tree->problems.empty()) return kVerifyWhole;
  return tree->problems.size() == tree->expiringSoon ? kVerifyExpiresSoon : kVerifyProblems;
}

int verifyTree(const Settings& s) {
  Tree tree;
  if (!scanTopLevel(s.dir, &tree)) return kVerifyCannotCheck;
  readManifests(s.dir, &tree);
  collectImages(s.dir, s.currentOnly, &tree);
  checkOlderThanPublished(&tree);
  checkImages(tree.jobs, processorCount(), s.memoryLimit,
              {.sha256 = !s.url.empty(), .blake2b = s.publicKey.has_value()});
  uint64_t fileBytes = 0, contentBytes = 0;
  judgeImages(&tree, &fileBytes, &contentBytes);
  collectPatches(s.dir, s.currentOnly, &tree);
  checkPatches(tree.patches, processorCount(), s.memoryLimit,
               {.sha256 = !s.url.empty(), .blake2b = s.publicKey.has_value()});
  judgePatches(&tree);
  checkSignatures(s, &tree);
  checkFreshness(s, &tree);
  checkMarkers(s.dir, &tree);
  if (s.bucket) {
    checkBucket(s.dir, *s.bucket, s.store, [&](const std::string& where, const std::string& what) {
      tree.problem(where, what);
    });
  } else if (!s.url.empty()) {
    checkServed(s, &tree);
  }
  return report(s, &tree, fileBytes, contentBytes);
}

std::string usageTail() {
  std::string text =
      "\nPositional arguments:\n\tquorvane-verify public\n\tquorvane-verify public "
      "https://updates.example.org/myapp\n\tquorvane-verify public s3://my-feeds/myapp (the "
      "bucket against the tree; AWS_* settings as quorvane-feed reads them)\n";
  if (!canFetch()) text += "\nThis build can't fetch: the URL form is not available.\n";
  return text;
}

// A whole number above 0 of at most nine digits.
bool positiveNumber(const std::string& text, unsigned long* value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = std::stoul(text);
  return *value > 0;
}

}  // namespace

namespace {

std::vector<Option> verifyOptions() {
  std::vector<Option> options;
  options.push_back(defineOption(
      "images", "all",
      "Which images to check: all (every image of a platform that has a manifest, in every "
      "release) or current (those the manifests name)"));
  options.push_back(defineOption(
      "memory", "1024",
      "MiB of images that the threads check in memory, shared among them; an image larger "
      "than a thread's share is checked as a stream"));
  options.push_back(
      defineOption("timeout", "30", "Seconds a fetch may stall before it counts as failed"));
  options.push_back(defineOption(
      "cacert", "",
      "A PEM file of the certificate authorities to trust for HTTPS, instead of the system's"));
  options.push_back(defineOption(
      "expires-within", "",
      "A duration (14d, 36h): a manifest's signature that expires sooner is reported, and "
      "alone makes the exit status 3"));
  options.push_back(defineOption(
      "pubkey", "",
      "A minisign public key file, or the key's Base64 line: every manifest and image must "
      "carry a signature by that key that names its own path"));
  return options;
}

// The values of the options that are words and numbers; false, with the
// message printed, for one that is none.
bool readValues(std::span<const Option> options, Settings* s) {
  const std::string& images = optionValue(options, "images");
  if (images != "all" && images != "current") {
    writeErr("invalid value " + quoteText(images) + " for flag -images: all or current\n");
    return false;
  }
  s->currentOnly = images == "current";
  unsigned long memory = 0, timeout = 0;
  for (auto [name, value] : {std::pair{"memory", &memory}, std::pair{"timeout", &timeout}}) {
    const std::string& text = optionValue(options, name);
    if (!positiveNumber(text, value)) {
      writeErr("invalid value " + quoteText(text) + " for flag -" + name +
               ": a whole number above 0\n");
      return false;
    }
  }
  s->memoryLimit = uint64_t{memory} << 20;
  s->timeout = static_cast<unsigned>(timeout);
  if (const std::string& within = optionValue(options, "expires-within");
      !within.empty() && !parseDuration(within, &s->expiresWithin)) {
    writeErr("invalid value " + quoteText(within) +
             " for flag -expires-within: a duration such as 14d, 36h or 1d12h\n");
    return false;
  }
  return true;
}

// The files and the bucket the options name, read or opened once; false,
// with the message printed, for one that can't be used.
bool readSources(std::span<const Option> options, Settings* s) {
  std::string why;
  s->caFile = optionValue(options, "cacert");
  if (!s->caFile.empty()) {
    FileHandle file = kNoFile;
    uint64_t size = 0;
    if (!openRegularFile(s->caFile, &file, &size, &why)) {
      writeErr("quorvane-verify: -cacert " + printable(s->caFile) + ": " + why + "\n");
      return false;
    }
    closeFile(file);
  }
  if (const std::string& pubkey = optionValue(options, "pubkey"); !pubkey.empty()) {
    if (!readPublicKey(pubkey, &s->publicKey.emplace(), &why)) {
      writeErr("quorvane-verify: -pubkey " + printable(pubkey) + ": " + why + "\n");
      return false;
    }
  }
  if (isStoreUrl(s->url)) {
    if (!parseStoreUrl(s->url, &s->bucket.emplace(), &why) || !readStoreSettings(&s->store, &why)) {
      writeErr("quorvane-verify: " + printable(s->url) + ": " + why + "\n");
      return false;
    }
    s->store.caFile = s->caFile;
    s->store.timeout = s->timeout;
  }
  if (!s->url.empty() && !canFetch()) {
    writeErr("quorvane-verify: this build can't fetch; check the URL from another host\n");
    return false;
  }
  return true;
}

}  // namespace

int runVerify(std::span<const std::string> argv) {
  const std::string program = argv.empty() ? "quorvane-verify" : argv[0];
  std::vector<Option> options = verifyOptions();
  const ParseResult parsed = parseOptions(options, argv.empty() ? argv : argv.subspan(1));
  if (parsed.outcome != ParseResult::kParsed || parsed.positional.empty() ||
      parsed.positional.size() > 2) {
    std::string text = parsed.outcome == ParseResult::kError ? parsed.error + "\n" : "";
    writeErr(text + usageText(program, options) + usageTail());
    return parsed.outcome == ParseResult::kHelp ? kVerifyWhole : kVerifyCannotCheck;
  }
  Settings s;
  s.dir = parsed.positional[0];
  if (parsed.positional.size() == 2) s.url = parsed.positional[1];
  if (!readValues(options, &s) || !readSources(options, &s)) return kVerifyCannotCheck;
  return verifyTree(s);
}

}  // namespace quorvane
