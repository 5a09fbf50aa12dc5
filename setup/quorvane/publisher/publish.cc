#include "publish.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "feed_layout.h"
#include "gzip.h"
#include "input_file.h"
#include "patch_maker.h"
#include "paths.h"
#include "pending_file.h"
#include "progress.h"
#include "publish_journal.h"
#include "release_patches.h"
#include "scratch_file.h"
#include "sys.h"
#include "utf8.h"

namespace quorvane {

std::string genDir;
std::string version;

namespace {

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The directories of `name` (a version or platform name) above its last
// component; "" for a plain name.
std::string directoriesOf(const std::string& name) {
  const std::string up = parentPath(name);
  return up == "." ? "" : up;
}

// Why writing `target`, whose directory is `dir` below the output
// directory, would write outside it through a link; "" when it would not.
std::string linkOutReason(const std::string& op, const std::string& target,
                          const std::string& dir) {
  const std::string link = linkLeadingOutside(genDir, dir);
  if (link.empty()) return "";
  return op + " " + target + ": " + link + " is a link that leads outside the output directory";
}

// The same for the image of `platform`.
std::string imageLinkOutReason(const std::string& platform) {
  return linkOutReason("write", joinPath({genDir, version, platform + ".gz"}),
                       joinPath({version, directoriesOf(platform)}));
}

// The same for the new-version directory inside the directory `release`.
std::string markerLinkOutReason(const std::string& release) {
  return linkOutReason("mkdir", joinPath({genDir, release, version}),
                       joinPath({release, directoriesOf(version)}));
}

}  // namespace

std::optional<Stop> refuseLinksLeadingOut(const std::string& platform) {
  std::string why =
      linkOutReason("write", joinPath({genDir, platform + ".json"}), directoriesOf(platform));
  if (why.empty()) why = imageLinkOutReason(platform);
  std::vector<DirEntry> files;
  std::string err;
  if (why.empty() && listDirectory(genDir, &files, &err)) {
    for (const DirEntry& file : files) {
      if (file.isDir && file.name != version) why = markerLinkOutReason(file.name);
      if (!why.empty()) break;
    }
  }
  if (why.empty()) return std::nullopt;
  return fatalStop(why);
}

std::optional<Stop> updatePriorReleases(const std::string& platform) {
  std::vector<DirEntry> files;
  std::string err;
  if (!listDirectory(genDir, &files, &err)) {
    printOut(err);
    return std::nullopt;
  }
  const std::string image = platform + ".gz";
  const std::string newImage = joinPath({genDir, version, image});
  for (const DirEntry& file : files) {
    if (!file.isDir || file.name == version) continue;
    // One that exists is fine; one that can't be made is reported, or clients
    // of that release would never learn of this one. One that a link would
    // take out of the output directory (made since the run began) is not made.
    if (const std::string why = markerLinkOutReason(file.name); !why.empty())
      printOut(why);
    else if (!makeDirectory(joinPath({genDir, file.name, version}), &err))
      printOut(err);
    std::string fName = joinPath({genDir, file.name, image});
    if (!canOpen(fName, &err)) continue;  // this release has no image for the platform
    fName = newImage;
    if (!canOpen(fName, &err))
      return Stop{kExitImageUnreadable, "Can't open " + fName + ": error: " + err + "\n"};
  }
  return std::nullopt;
}

void reclaimTemporaries() {
  std::vector<DirEntry> files;
  std::string err;
  if (!listDirectory(genDir, &files, &err)) return;
  removeStaleTemporaries(genDir, files);
  std::vector<DirEntry> inside;
  for (const DirEntry& file : files) {
    const std::string dir = joinPath({genDir, file.name});
    if (file.isDir && listDirectory(dir, &inside, &err)) removeStaleTemporaries(dir, inside);
  }
}

namespace {

enum class ReadResult { kRead, kUnreadable, kFailed };

// What reading the input gives besides the image.
struct ReadOutputs {
  Sha256* sha;                              // of the input
  Blake2b* imageHash = nullptr;             // of the image, when it is to be signed
  std::vector<uint8_t>* content = nullptr;  // the input itself, when patches are made
  uint64_t imageBytes = 0;
};

// Reads the input once, hashing it and writing its compressed image to
// `image` as it arrives. A publish that takes longer than a second shows on
// a terminal how far it is.
ReadResult readInput(InputFile& input, const std::string& platform, ReadOutputs* outputs,
                     PendingFile* image, std::string* err) {
  std::atomic<uint64_t> readBytes{0}, writtenBytes{0};
  const uint64_t total = input.size();
  TerminalProgress progress(
      [&] {
        return "quorvane: " + platform + ": " + bytesOfTotal(readBytes.load(), total) + " read, " +
               std::to_string(writtenBytes.load() >> 20) + " MiB compressed";
      },
      std::chrono::seconds(1));
  auto read = [&input, &readBytes](std::span<uint8_t> buf, size_t* got, std::string* readErr) {
    if (!input.read(buf, got, readErr)) return false;
    readBytes += *got;
    return true;
  };
  auto hash = [outputs](std::span<const uint8_t> chunk) {
    outputs->sha->update(chunk);
    // An input of unknown size (a pipe) that grows past what a patch is
    // made for is not kept after all.
    if (outputs->content != nullptr &&
        outputs->content->size() + chunk.size() >= kMaxPatchedBytes) {
      *outputs->content = std::vector<uint8_t>();
      outputs->content = nullptr;
    }
    if (outputs->content != nullptr)
      outputs->content->insert(outputs->content->end(), chunk.begin(), chunk.end());
  };
  auto write = [image, outputs, &writtenBytes](std::span<const uint8_t> bytes,
                                               std::string* writeErr) {
    writtenBytes += bytes.size();
    if (outputs->imageHash != nullptr) outputs->imageHash->update(bytes);
    return image->append(bytes, writeErr);
  };
  switch (gzipStream(read, hash, write, {}, err)) {
    case GzipResult::kReadFailed:
      return ReadResult::kUnreadable;
    case GzipResult::kFailed:
      return ReadResult::kFailed;
    case GzipResult::kDone:
      break;
  }
  outputs->imageBytes = writtenBytes;
  // A binary still being written would go out torn: publish nothing of it.
  return input.checkUnchanged(err) ? ReadResult::kRead : ReadResult::kFailed;
}

}  // namespace

namespace {

bool isSignature(const DirEntry& e) {
  return !e.isDir && e.name.ends_with(kSignatureSuffix);
}

// A signature at the top of the output directory or in one of its
// directories; "" when there is none.
std::string anySignature() {
  std::vector<DirEntry> top, inside;
  std::string err;
  if (!listDirectory(genDir, &top, &err)) return "";
  for (const DirEntry& e : top) {
    if (isSignature(e)) return joinPath({genDir, e.name});
    const std::string dir = joinPath({genDir, e.name});
    if (!e.isDir || !listDirectory(dir, &inside, &err)) continue;
    for (const DirEntry& f : inside)
      if (isSignature(f)) return joinPath({dir, f.name});
  }
  return "";
}

}  // namespace

std::optional<Stop> refuseUnsignedReplacement(const std::string& platform, bool patches) {
  std::vector<std::string> files = {joinPath({genDir, platform + ".json"}),
                                    joinPath({genDir, version, platform + ".gz"})};
  std::vector<DirEntry> top;
  std::string listErr;
  if (patches && listDirectory(genDir, &top, &listErr)) {
    for (const DirEntry& e : top)
      if (e.isDir && e.name != version) files.push_back(patchPath(e.name, platform));
  }
  for (const std::string& file : files) {
    const std::string signature = file + std::string(kSignatureSuffix);
    bool isDir = false;
    std::string err;
    if (statPath(signature, &isDir, &err))
      return fatalStop("replace " + file + ": " + signature + " signs it: set " +
                       kSigningKeySetting);
  }
  // A file added unsigned to a signed tree would be refused by every client
  // that checks signatures: any signature at the top or in a release says
  // the tree is signed.
  if (const std::string signature = anySignature(); !signature.empty())
    return fatalStop("add " + files[0] + ": " + signature + " shows that the tree is signed: set " +
                     kSigningKeySetting);
  return std::nullopt;
}

namespace {

// Writes the signature of the file bound for `dest`, whose digest is
// `digest`, to a temporary of its own in `tempDir`, synced.
bool writeSignature(const SigningKey& key, std::string_view feed, const Blake2bDigest& digest,
                    std::string_view inTree, std::time_t when, std::optional<uint64_t> size,
                    const std::string& dest, const std::string& tempDir, PendingFile* signature,
                    std::string* err, const ManifestTerms& terms = {}) {
  // A trusted comment is one line whose fields are split at tabs.
  if (!commentCanName(inTree)) {
    *err = "sign " + dest + ": its name holds a control character, which a signature can't name";
    return false;
  }
  const std::string text =
      signatureText(key.sign(digest, trustedCommentFor(when, inTree, size, feed, terms)));
  return signature->create(dest + std::string(kSignatureSuffix), tempDir, err) &&
         signature->append(bytesOf(text), err) && signature->finish(err);
}

// What the manifest's signature of a publish at `now` says beyond its file.
ManifestTerms termsFor(const PublishOptions& options, std::time_t now) {
  ManifestTerms terms;
  if (options.expiresAfter > 0) terms.expires = now + static_cast<int64_t>(options.expiresAfter);
  if (!options.criticalBelow.empty()) terms.criticalBelow = options.criticalBelow;
  if (options.rollout > 0) terms.rollout = static_cast<int64_t>(options.rollout);
  return terms;
}

// The newest signature time at the top of the output directory (the
// manifests' signatures, each of its publish) and the file that has it; 0
// where there is none.
int64_t newestSignatureTime(std::string* file) {
  std::vector<DirEntry> top;
  std::string err, text;
  int64_t newest = 0;
  if (!listDirectory(genDir, &top, &err)) return 0;
  for (const DirEntry& e : top) {
    const std::string path = joinPath({genDir, e.name});
    int64_t at = 0;
    if (isSignature(e) && readSmallFile(path, 64 << 10, &text, &err) && signatureTime(text, &at) &&
        at > newest) {
      newest = at;
      *file = path;
    }
  }
  return newest;
}

// With a key: a clock behind the newest signature in the tree went back,
// and what it signed would be refused by every client that saw the newer
// one. Unless the publisher says the clock is right (a tree signed once by
// a clock that ran ahead), nothing is written.
std::optional<Stop> refuseClockBehindTree(const std::string& platform,
                                          const PublishOptions& options) {
  if (options.key == nullptr || options.trustClock) return std::nullopt;
  std::string file;
  const int64_t newest = newestSignatureTime(&file);
  const std::time_t now = std::time(nullptr);
  if (newest <= now) return std::nullopt;
  return fatalStop("sign " + joinPath({genDir, platform + ".json"}) +
                   ": this machine's clock says " + std::to_string(now) + ", before " + file +
                   " was signed (" + std::to_string(newest) + "): a clock that went back? Set " +
                   kTrustClockSetting + "=1 to sign at this clock's time");
}

// A file of the publish, and where it goes below the output directory.
struct Commit {
  PendingFile* file;
  std::string inTree;
};

// The last component of `path`.
std::string lastName(const std::string& path) {
  const std::vector<std::string_view> parts = pathComponents(path);
  return parts.empty() ? "" : std::string(parts.back());
}

// Renames `files` into place in order, the last being the manifest, whose new
// content has the SHA-256 `manifestDigest`. Each but the last keeps the file
// it replaces until the manifest is in place, and a journal records them all
// first, for a run that is killed among the renames. When one fails, those
// already in place go back, last first, and `undone` tells how that went;
// `failedAt` says which one failed. One that was not there before goes
// again: a signature whose file is the old one again, or an image that no
// manifest names. The manifest's rename and the end of the kept files make
// one step that no interruption splits: an interrupted run puts everything
// back before it, and keeps everything new after it.
bool commitInOrder(std::span<const Commit> files, const Sha256Digest& manifestDigest,
                   size_t* failedAt, std::string* undone, std::string* err) {
  // The journal's file first: where descriptors run short, a file that
  // can't be kept is better than a publish that can't go on.
  PendingFile journal;
  *failedAt = 0;
  if (!journal.createJournal(genDir.empty() ? "." : genDir, err)) return false;
  std::vector<bool> existed;
  std::vector<JournalEntry> entries;
  for (size_t i = 0; i < files.size(); ++i) {
    bool isDir = false;
    std::string statErr;
    existed.push_back(statPath(files[i].file->destination(), &isDir, &statErr));
    if (i + 1 == files.size()) break;
    JournalEntry& e = entries.emplace_back();
    e.inTree = files[i].inTree;
    if (existed[i] && files[i].file->keepPrevious()) {
      e.before = JournalEntry::Before::kKept;
      e.keptName = lastName(files[i].file->keptPath());
    } else {
      e.before = existed[i] ? JournalEntry::Before::kUnkept : JournalEntry::Before::kNothing;
    }
  }
  if (!writeJournal(entries, files.back().inTree, manifestDigest, &journal, err)) return false;
  for (size_t i = 0; i < files.size(); ++i) {
    const bool last = i + 1 == files.size();
    std::optional<InterruptionsHeld> held;
    if (last) held.emplace();
    if (files[i].file->commit(err)) {
      if (last)
        for (const Commit& c : files) c.file->dropPrevious();
      continue;
    }
    held.reset();
    *failedAt = i;
    for (size_t j = i; j-- > 0;) {
      PendingFile& done = *files[j].file;
      std::string restoreErr;
      if (!done.keptPrevious()) {
        if (!existed[j]) removeFilePatiently(done.destination());
      } else if (done.restorePrevious(&restoreErr)) {
        *undone += "; " + done.destination() + " is as it was";
      } else {
        *undone += "; " + done.destination() + " could not be put back: " + restoreErr;
      }
    }
    return false;
  }
  return true;
}

}  // namespace

namespace {

// A patch of the publish and its signature, bound for <R>/<version>/.
struct PatchFiles {
  std::string release;
  std::string_view suffix;  // kPatchSuffix or kCarriedPatchSuffix
  PendingFile patch, signature;
  std::string inTree(const std::string& platform) const {
    return treePath(release, treePath(version, platform + std::string(suffix)));
  }
};

// Removes the patches into this version from releases that got none of
// that kind now: they turn an earlier release into content the manifest no
// longer names.
void removeStalePatches(const std::string& platform, const std::deque<PatchFiles>& kept) {
  std::vector<DirEntry> top;
  std::string err;
  if (!listDirectory(genDir, &top, &err)) return;
  for (const DirEntry& e : top) {
    if (!e.isDir || e.name == version) continue;
    for (const std::string_view suffix : {kPatchSuffix, kCarriedPatchSuffix}) {
      if (std::any_of(kept.begin(), kept.end(), [&](const PatchFiles& p) {
            return p.release == e.name && p.suffix == suffix;
          }))
        continue;
      const std::string patch =
          suffix == kPatchSuffix ? patchPath(e.name, platform) : carriedPatchPath(e.name, platform);
      bool isDir = false;
      if (!statPath(patch, &isDir, &err) || isDir) continue;
      removeFilePatiently(patch);
      removeFilePatiently(patch + std::string(kSignatureSuffix));
    }
  }
}

// One publish of a platform between its steps: the files it writes (each
// a temporary until it is committed), what it read, and the order in which
// the files go into place.
struct Publish {
  Publish(const std::string& forPlatform, const PublishOptions& publishOptions)
      : platform(forPlatform),
        options(publishOptions),
        key(publishOptions.key),
        manifestPath(joinPath({genDir, forPlatform + ".json"})),
        imagePath(joinPath({genDir, version, forPlatform + ".gz"})),
        tempDir(parentPath(manifestPath)),
        imageInTree(treePath(version, forPlatform + ".gz")),
        manifestInTree(treePath("", forPlatform + ".json")) {}

  const std::string& platform;
  const PublishOptions& options;
  const SigningKey* key;
  const std::string manifestPath, imagePath, tempDir, imageInTree, manifestInTree;
  PendingFile manifest, image, manifestSig, imageSig;
  Sha256 sha;
  std::optional<Blake2b> imageHash;
  std::vector<std::string> releases;  // to patch from
  std::vector<uint8_t> content;       // the new content, kept for the patches
  ReadOutputs outputs{&sha};
  Sha256Digest digest{};  // of the content
  std::time_t now = 0;    // the publish's instant, in every signature
  std::string manifestText;
  std::deque<PatchFiles> patches;
  std::vector<Commit> inOrder;
};

// The manifest's temporary first, so that a manifest that can't be written
// stops the run before anything else; the image's next, beside it in the
// output directory, since the version directory is made only once the
// manifest is written.
std::optional<Stop> createTemporaries(Publish& pub) {
  std::string err;
  if (!pub.manifest.create(pub.manifestPath, &err) ||
      !pub.image.create(pub.imagePath, pub.tempDir, &err))
    return fatalStop(err);
  return std::nullopt;
}

// The input read once: hashed, compressed into the image as it arrives,
// and kept where patches are to be made from it.
std::optional<Stop> readAndCompress(InputFile& input, Publish& pub) {
  if (pub.key != nullptr) pub.imageHash.emplace();
  pub.releases = patchReleases(pub.platform, pub.options.patches);
  pub.outputs.imageHash = pub.imageHash ? &*pub.imageHash : nullptr;
  if (!pub.releases.empty() && input.size() < kMaxPatchedBytes) {
    pub.outputs.content = &pub.content;
    pub.content.reserve(input.size());
  }
  std::string err;
  const ReadResult read = readInput(input, printable(pub.platform), &pub.outputs, &pub.image, &err);
  if (read == ReadResult::kUnreadable) printOut(err);
  if (read != ReadResult::kRead) return fatalStop(err);
  input.close();
  return std::nullopt;
}

// Stage one: the manifest, kept aside until the image is in place. Its time
// is taken once the digest is complete; every signature carries the same
// instant.
std::optional<Stop> writeManifest(const std::string& desc, Publish& pub) {
  std::string err;
  if (!pub.sha.finish(&pub.digest, &err)) return fatalStop(err);
  pub.now = std::time(nullptr);
  pub.manifestText = quorvane::manifestText({version, pub.digest, desc, formatUpdateTime(pub.now)});
  if (!pub.manifest.append(bytesOf(pub.manifestText), &err) || !pub.manifest.finish(&err) ||
      !pub.image.finish(&err))
    return fatalStop(err);
  return std::nullopt;
}

// One patch file from `release`, written beside the others and signed.
bool writePatchFile(Publish& pub, const std::string& release, std::string_view suffix,
                    const std::vector<uint8_t>& bytes, std::string* err) {
  PatchFiles& p = pub.patches.emplace_back();
  p.release = release;
  p.suffix = suffix;
  const std::string dest = suffix == kPatchSuffix ? patchPath(release, pub.platform)
                                                  : carriedPatchPath(release, pub.platform);
  return p.patch.create(dest, pub.tempDir, err) && p.patch.append(bytes, err) &&
         p.patch.finish(err) &&
         (pub.key == nullptr ||
          writeSignature(*pub.key, pub.options.feedName, blake2b(bytes), p.inTree(pub.platform),
                         pub.now, bytes.size(), dest, pub.tempDir, &p.signature, err));
}

// The patches from the earlier releases, each checked, written beside the
// others, and signed: BSDIFF40's, and where it pays the one that carries
// references across; the content they were made from let go.
std::optional<Stop> writePatches(Publish& pub) {
  if (pub.outputs.content == nullptr) return std::nullopt;
  std::string err;
  for (ReleasePatch& made : makeReleasePatches(pub.platform, pub.releases, pub.content, pub.digest,
                                               pub.outputs.imageBytes)) {
    if (!writePatchFile(pub, made.release, kPatchSuffix, made.bytes, &err) ||
        (!made.carried.empty() &&
         !writePatchFile(pub, made.release, kCarriedPatchSuffix, made.carried, &err)))
      return fatalStop(err);
  }
  pub.content = std::vector<uint8_t>();
  return std::nullopt;
}

// With a key, the image's and the manifest's signatures.
std::optional<Stop> signImageAndManifest(Publish& pub) {
  if (pub.key == nullptr) return std::nullopt;
  std::string err;
  if (!writeSignature(*pub.key, pub.options.feedName, pub.imageHash->finish(), pub.imageInTree,
                      pub.now, pub.outputs.imageBytes, pub.imagePath, pub.tempDir, &pub.imageSig,
                      &err) ||
      !writeSignature(*pub.key, pub.options.feedName, blake2b(bytesOf(pub.manifestText)),
                      pub.manifestInTree, pub.now, std::nullopt, pub.manifestPath, pub.tempDir,
                      &pub.manifestSig, &err, termsFor(pub.options, pub.now)))
    return fatalStop(err);
  return std::nullopt;
}

// The order of the renames: the image (after its signature), each patch
// (likewise), the manifest's signature, the manifest.
void orderCommits(Publish& pub) {
  auto signedFile = [&](PendingFile* file, PendingFile* signature, const std::string& inTree) {
    if (pub.key != nullptr)
      pub.inOrder.push_back({signature, inTree + std::string(kSignatureSuffix)});
    pub.inOrder.push_back({file, inTree});
  };
  signedFile(&pub.image, &pub.imageSig, pub.imageInTree);
  for (PatchFiles& p : pub.patches) signedFile(&p.patch, &p.signature, p.inTree(pub.platform));
  signedFile(&pub.manifest, &pub.manifestSig, pub.manifestInTree);
}

// Stage two: the compressed image into the version directory, the patches
// into the marker directories, then the manifest over the old one; should
// the manifest fail, what it still names goes back. A version directory
// that can't be made shows as a failure to move the image there. Links are
// looked at again: one may have been made while the input was read.
std::optional<Stop> commitPublish(Publish& pub) {
  std::string err;
  Sha256 manifestSha;
  manifestSha.update(bytesOf(pub.manifestText));
  Sha256Digest manifestDigest;
  if (!manifestSha.finish(&manifestDigest, &err)) return fatalStop(err);
  if (const std::string why = imageLinkOutReason(pub.platform); !why.empty()) return fatalStop(why);
  for (const PatchFiles& p : pub.patches)
    if (const std::string why = markerLinkOutReason(p.release); !why.empty()) return fatalStop(why);
  makeDirectoryAll(joinPath({genDir, version}), &err);
  for (const PatchFiles& p : pub.patches)
    makeDirectoryAll(joinPath({genDir, p.release, version}), &err);
  size_t failedAt = 0;
  std::string undone;
  if (!commitInOrder(pub.inOrder, manifestDigest, &failedAt, &undone, &err)) {
    Stop stop = fatalStop(err);
    if (failedAt > 0)
      stop.message +=
          "release " + version + " of " + pub.platform + " was not published" + undone + "\n";
    return stop;
  }
  removeStalePatches(pub.platform, pub.patches);
  return std::nullopt;
}

}  // namespace

std::optional<Stop> createUpdate(const std::string& path, const std::string& platform,
                                 const std::string& desc, InputKind kind,
                                 const PublishOptions& options) {
  if (auto stop = refuseLinksLeadingOut(platform)) return stop;
  std::string err;
  InputFile input;
  if (!input.open(path, &err, kind)) {
    printOut(err);  // a failed read is also told there
    return fatalStop(err);
  }
  if (auto stop = refuseClockBehindTree(platform, options)) return stop;
  Publish pub(platform, options);
  if (auto stop = createTemporaries(pub)) return stop;
  if (auto stop = readAndCompress(input, pub)) return stop;
  if (auto stop = writeManifest(desc, pub)) return stop;
  if (auto stop = writePatches(pub)) return stop;
  if (auto stop = signImageAndManifest(pub)) return stop;
  orderCommits(pub);
  if (auto stop = commitPublish(pub)) return stop;
  // Stage three.
  return updatePriorReleases(platform);
}

}  // namespace quorvane
