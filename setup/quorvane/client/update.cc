#include "update.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "base64.h"
#include "bsdiff_patch.h"
#include "duration.h"
#include "feed_layout.h"
#include "image_check.h"
#include "manifest.h"
#include "paths.h"
#include "reference_patch.h"
#include "resumed_fetch.h"
#include "rollout.h"
#include "scratch_file.h"
#include "sys.h"
#include "update_state.h"
#include "utf8.h"
#include "version_order.h"

namespace quorvane {

namespace {

constexpr uint64_t kMaxManifestBytes = uint64_t{16} << 20;
constexpr uint64_t kMaxSignatureBytes = 64 << 10;
// A signature that does not match its manifest may be a publish under way
// (the new signature lands just before the new manifest): read again.
constexpr int kManifestTries = 4;

// The SHA-256 of the file at `path`, read once.
bool digestOfFile(const std::string& path, Sha256Digest* digest, std::string* err) {
  ReadableFile file;
  Sha256 sha;
  return file.open(path, err) &&
         readThrough(
             file, [&sha](std::span<const uint8_t> piece) { sha.update(piece); }, err) &&
         sha.finish(digest, err);
}

// Why a step failed; none when `text` is empty.
struct Problem {
  UpdateFailure kind = UpdateFailure::kNone;
  std::string text;
  bool missing = false;  // the file is not in the feed
  explicit operator bool() const { return !text.empty(); }
};

Problem refused(std::string text) {
  return {UpdateFailure::kRefused, std::move(text)};
}
Problem local(std::string text) {
  return {UpdateFailure::kLocal, std::move(text)};
}
Problem invalid(std::string text) {
  return {UpdateFailure::kInvalid, std::move(text)};
}

// `text` added to the notices `notice` holds, "; " between them.
void addNotice(std::string* notice, const std::string& text) {
  *notice += (notice->empty() ? "" : "; ") + text;
}

// A refusal of what was built from the file at `where` names that file.
Problem about(const std::string& where, Problem p) {
  if (p.kind == UpdateFailure::kRefused) p.text = where + ": " + p.text;
  return p;
}

// One run: its settings, the target as the kernel finds it, its state and
// the lock on it, the directory of its own beside the target, and the
// manifest once it is read and checked.
struct Run {
  UpdateSettings s;
  std::string name;  // the target's file name, for what is said
  std::string target;
  std::string statePath, legacyState;
  FileLock lock;
  bool locked = false;
  UpdateState state;
  std::string installed;  // "" where unknown
  PrivateDirectory work;  // made once something is fetched
  FeedFile manifest;
  int64_t manifestAt = 0;
  ManifestTerms terms;  // what the manifest's signature says beyond it
  current m;
  bool cancelled = false;                 // the progress callback said so
  std::optional<Sha256Digest> targetSha;  // once the target was read for it
  std::vector<std::string> parts;  // the part files fetched into, gone once the update is done
};

// The target's SHA-256, read whole the first time it is asked for.
bool targetDigest(Run& run, Sha256Digest* digest, std::string* err) {
  if (!run.targetSha) {
    Sha256Digest have{};
    if (!digestOfFile(run.target, &have, err)) return false;
    run.targetSha = have;
  }
  *digest = *run.targetSha;
  return true;
}

// Whether the feed may hold a patch from the installed release: one is
// known, it is not the offered one, and it names a place inside the tree.
bool canPatchFrom(const Run& run) {
  return !run.installed.empty() && run.installed != run.m.Version &&
         unsafeNameReason(run.installed).empty();
}

// What the fetches of `run` ask every quarter second: the progress
// callback, told of `stage`; its false cancels the run.
std::function<bool(uint64_t, uint64_t)> askProgress(Run& run, UpdateStage stage) {
  if (!run.s.progress) return {};
  return [&run, stage](uint64_t done, uint64_t total) {
    if (!run.s.progress(stage, done, total)) run.cancelled = true;
    return !run.cancelled;
  };
}

// What reading `file` from the feed went wrong with, as a Problem.
Problem readProblem(const Run& run, const FeedFile& file) {
  if (run.cancelled) return {UpdateFailure::kCancelled, "cancelled"};
  return {file.tooLarge ? UpdateFailure::kRefused : UpdateFailure::kUnreachable,
          file.where + ": " + file.problem, file.missing};
}

// A small file of the feed (a manifest, a signature), kept whole: it must
// arrive within the timeout.
FeedFile readSmall(Run& run, const std::string& treePath, uint64_t maxBytes) {
  FeedRead how;
  how.maxBytes = maxBytes;
  how.totalSeconds = run.s.feed.timeout;
  how.keepGoing = askProgress(run, UpdateStage::kCheck);
  return readFeedFile(run.s.feed, treePath, how);
}

// The signature of the file at `treePath`; a missing one is a refusal.
Problem readSignature(Run& run, const std::string& treePath, FeedFile* sig) {
  *sig = readSmall(run, treePath + std::string(kSignatureSuffix), kMaxSignatureBytes);
  if (sig->problem.empty()) return {};
  Problem p = readProblem(run, *sig);
  if (sig->missing && p.kind != UpdateFailure::kCancelled) {
    p = refused("not signed: " + p.text);
    p.missing = true;  // a patch whose signature is not there is none to tell of
  }
  return p;
}

// With a feed's name, a signature must name that feed: one key that signs
// a stable and a beta feed can't serve one as the other.
Problem checkFeedName(const Run& run, const FeedFile& sig) {
  const std::string& want = run.s.feedName;
  if (want.empty()) return {};
  const std::optional<std::string> named = signatureFeed(sig.body);
  if (!named) return refused(sig.where + ": signed for no feed, not for feed:" + want);
  if (*named != want)
    return refused(sig.where + ": signed for feed:" + printable(*named) + ", not for feed:" + want);
  return {};
}

// Whether one of the keys made the signature `sig` of the file read as
// `file` under `treePath`; the signature's time in `signedAt`.
Problem checkSigned(const Run& run, const FeedFile& sig, const FeedFile& file,
                    const std::string& treePath, int64_t* signedAt) {
  std::string why;
  for (const PublicKey& key : run.s.keys) {
    why = checkSignature(key, sig.body, file.blake2b, treePath);
    if (why.empty()) {
      if (!signatureTime(sig.body, signedAt))
        return refused(sig.where + ": names no time it was signed");
      return checkFeedName(run, sig);
    }
  }
  return refused(sig.where + ": " + why);
}

// The fetch of `treePath` into its part file, read again from the start
// once where what an earlier run kept fails the signature.
Problem fetchPart(Run& run, const std::string& treePath, const FeedRead& how, const FeedFile& sig,
                  PartFetch* f) {
  const UpdateSettings& s = run.s;
  const std::string path = partPathFor(run.statePath, treePath, run.m.Sha256);
  run.parts.push_back(path);
  for (int attempt = 0;; ++attempt) {
    std::string err;
    if (!fetchIntoPart(s.feed, treePath, path, how, f, &err)) return local(err);
    if (!f->file.problem.empty()) {
      const Problem p = readProblem(run, f->file);
      if (p.kind == UpdateFailure::kRefused) removeFile(path.c_str());
      return p;
    }
    if (s.keys.empty()) return {};
    int64_t at = 0;
    Problem p = checkSigned(run, sig, f->file, treePath, &at);
    // A manifest signed again later names its release's publish time.
    if (!p && at != run.terms.published.value_or(run.manifestAt))
      p = refused(treePath + ": signed at another time than the manifest's release was published");
    if (!p) return {};
    f->readable.close();
    removeFile(path.c_str());
    if (f->kept == 0 || attempt > 0) return p;
  }
}

// With keys, its signature is read first: a size it names bounds the bytes
// fetched and the time the fetch may take, and once the file is there the
// signature must be sound and of the manifest's publish time.
Problem fetchChecked(Run& run, const std::string& treePath, UpdateStage stage, PartFetch* f) {
  const UpdateSettings& s = run.s;
  FeedFile sig;
  FeedRead how;
  how.maxBytes = s.maxSize;
  if (!s.keys.empty()) {
    if (Problem p = readSignature(run, treePath, &sig)) return p;
    if (const std::optional<uint64_t> size = signatureSize(sig.body)) {
      if (*size > s.maxSize)
        return refused(sig.where + ": names a file of " + std::to_string(*size) +
                       " bytes, more than " + std::to_string(s.maxSize));
      how.maxBytes = *size;
      how.totalSeconds = fetchBoundForSize(*size, s.feed.timeout);
    }
  }
  how.keepGoing = askProgress(run, stage);
  return fetchPart(run, treePath, how, sig, f);
}

// The new binary being built in the run's private directory, hashed as it
// is written and held to the size limit.
struct Built {
  ScratchFile file;
  Sha256 sha;
  uint64_t bytes = 0;
  uint64_t total = 0;    // the size it will have, where known
  uint64_t fetched = 0;  // the bytes of the patch or image it was built from
  Problem problem;
  bool add(std::span<const uint8_t> piece, const UpdateSettings& s) {
    if (problem) return false;
    bytes += piece.size();
    if (bytes > s.maxSize) {
      problem = refused("its content is larger than " + std::to_string(s.maxSize) + " bytes");
      return false;
    }
    if (s.progress && !s.progress(UpdateStage::kBuild, bytes, total)) {
      problem = {UpdateFailure::kCancelled, "cancelled"};
      return false;
    }
    sha.update(piece);
    std::string err;
    if (!file.append(piece, &err)) problem = local(err);
    return !problem;
  }
};

// The new content's length that a patch's header declares: BSDIFF40's,
// inside the one that carries references.
Problem declaredSize(const PartFetch& patch, bool carried, uint64_t* newSize) {
  const ByteSpan bytes = bytesIn(patch.readable);
  std::string err;
  if (carried) {
    if (!referencePatchNewSize(bytes, newSize, &err)) return refused(patch.file.where + ": " + err);
    return {};
  }
  std::array<uint8_t, kPatchHeaderSize> header{};
  if (bytes.size < header.size() || !bytes.read(0, header, &err) ||
      !patchNewSize(header, newSize, &err))
    return refused(patch.file.where + ": " + (err.empty() ? "not a patch" : err));
  return {};
}

// Builds the new binary from the installed one with the patch from its
// release to the new one: BSDIFF40's (`suffix` kPatchSuffix), or the one
// that carries references across, which holds the installed file whole.
Problem buildFromPatch(Run& run, Built* built, std::string_view suffix) {
  const UpdateSettings& s = run.s;
  const bool carried = suffix == kCarriedPatchSuffix;
  const std::string inTree =
      treePath(run.installed, treePath(run.m.Version, s.platform + std::string(suffix)));
  PartFetch patch;
  if (Problem p = fetchChecked(run, inTree, UpdateStage::kFetch, &patch)) return p;
  std::string err;
  built->fetched = patch.size;
  uint64_t newSize = 0;
  if (Problem p = declaredSize(patch, carried, &newSize)) return p;
  if (newSize > s.maxSize)
    return refused(patch.file.where + ": makes " + std::to_string(newSize) + " bytes, more than " +
                   std::to_string(s.maxSize));
  ReadableFile old;
  std::string whole;
  if (!(carried ? readSmallFile(run.target, s.maxSize, &whole, &err)
                : old.open(run.target, &err)) ||
      !built->file.create(run.work, &err))
    return local(err);
  built->file.writeBehind();
  built->total = newSize;
  const PatchSink take = [&](std::span<const uint8_t> piece) { return built->add(piece, s); };
  const std::string problem =
      carried ? applyReferencePatch(bytesIn(patch.readable),
                                    {reinterpret_cast<const uint8_t*>(whole.data()), whole.size()},
                                    newSize, take, processorCount())
              : applyPatch(bytesIn(patch.readable), bytesIn(old), newSize, take, processorCount());
  if (built->problem) return about(patch.file.where, built->problem);
  return problem.empty() ? Problem{} : refused(patch.file.where + ": " + problem);
}

// Builds the new binary from the release's image, fetched as `stage`.
Problem buildFromImage(Run& run, UpdateStage stage, Built* built) {
  const std::string inTree = treePath(run.m.Version, run.s.platform + ".gz");
  PartFetch image;
  if (Problem p = fetchChecked(run, inTree, stage, &image)) return p;
  std::string err;
  built->fetched = image.size;
  if (!built->file.create(run.work, &err)) return local(err);
  built->file.writeBehind();
  const ImageCheck inflated = inflateImage(image.readable.handle(), image.size, image.path,
                                           [&](std::span<const uint8_t> piece, std::string* e) {
                                             if (built->add(piece, run.s)) return true;
                                             *e = built->problem.text;
                                             return false;
                                           });
  if (built->problem) return about(image.file.where, built->problem);
  return inflated.problem.empty() ? Problem{} : refused(image.file.where + ": " + inflated.problem);
}

UpdateResult failed(Problem problem) {
  UpdateResult r;
  r.failure = problem.kind;
  r.problem = std::move(problem.text);
  return r;
}

// The manifest, and with keys its signature, read again a few times while
// the signature does not match it; its publish time in `manifestAt`.
Problem readManifest(Run& run) {
  const std::string path = run.s.platform + ".json";
  for (int attempt = 1;; ++attempt) {
    run.manifest = readSmall(run, path, kMaxManifestBytes);
    if (!run.manifest.problem.empty()) return readProblem(run, run.manifest);
    if (run.s.keys.empty()) return {};
    FeedFile sig;
    Problem p = readSignature(run, path, &sig);
    if (!p) p = checkSigned(run, sig, run.manifest, path, &run.manifestAt);
    std::string why;
    if (!p && !signatureTerms(sig.body, &run.terms, &why)) p = refused(sig.where + ": " + why);
    if (!p) return {};
    if (attempt < kManifestTries && p.text.ends_with("the signature does not match the file")) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (attempt > 1) p.text += " (read " + std::to_string(attempt) + " times)";
    return p;
  }
}

// What an update would fetch: the patch from `installed` where the feed has
// one, the image otherwise.
Problem lookAhead(Run& run, UpdateResult* r) {
  const UpdateSettings& s = run.s;
  const current& m = run.m;
  const auto ask = askProgress(run, UpdateStage::kCheck);
  for (const std::string_view suffix : {kCarriedPatchSuffix, kPatchSuffix}) {
    if (!canPatchFrom(run)) break;
    const FeedFile patch = lookUpFeedFile(
        s.feed, treePath(run.installed, treePath(m.Version, s.platform + std::string(suffix))),
        ask);
    if (run.cancelled) return {UpdateFailure::kCancelled, "cancelled"};
    if (patch.problem.empty()) {
      r->byPatch = true;
      r->fetchBytes = patch.bytes;
      return {};
    }
  }
  r->fetchBytes = lookUpFeedFile(s.feed, treePath(m.Version, s.platform + ".gz"), ask).bytes;
  if (run.cancelled) return {UpdateFailure::kCancelled, "cancelled"};
  return {};
}

// How far a signature time may lie ahead of this machine's clock.
constexpr int64_t kClockSkew = 24 * 60 * 60;

// The release installed: the one given, or the state's. One given that is
// behind the state's (a program built as 1.0 that updated itself to 1.1)
// gives way to the state's where the target is the file the state recorded.
std::string installedVersion(Run& run) {
  const std::string& given = run.s.installedVersion;
  const UpdateState& state = run.state;
  if (given.empty()) return state.version;
  if (state.version.empty() || !state.sha256 || !versionBefore(given, state.version)) return given;
  Sha256Digest have{};
  std::string err;
  return targetDigest(run, &have, &err) && have == *state.sha256 ? state.version : given;
}

// The state's lock taken, waiting up to the timeout while another run
// holds it.
Problem takeLock(Run& run) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max(1u, run.s.feed.timeout));
  bool busy = false;
  const auto ask = askProgress(run, UpdateStage::kCheck);
  const auto wait = [&] {
    return (!ask || ask(0, 0)) && std::chrono::steady_clock::now() < deadline;
  };
  std::string err;
  if (!lockState(run.statePath, &run.lock, wait, &busy, &err))
    return run.cancelled ? Problem{UpdateFailure::kCancelled, "cancelled"} : local(err);
  run.locked = true;
  return {};
}

// The target found as the kernel finds it, its state read, and unless the
// run only checks, the state's lock taken (waiting up to the timeout) and
// what killed runs left beside the target swept.
Problem openRun(Run& run) {
  const UpdateSettings& s = run.s;
  const std::vector<std::string_view> names = pathComponents(s.target);
  run.name = names.empty() ? s.target : std::string(names.back());
  std::string err;
  if (std::string why = plainNameReason(s.platform); !why.empty() || s.platform.empty())
    return invalid("platform \"" + printable(s.platform) + "\": " + (why.empty() ? "empty" : why));
  if (std::string why = plainNameReason(s.installedVersion);
      !s.installedVersion.empty() && !why.empty())
    return invalid("installed version \"" + printable(s.installedVersion) + "\": " + why);
  if (std::string why = feedRootProblem(s.feed.root); !why.empty())
    return invalid("the feed's URL " + why);
  run.target = s.target;
  if (isLink(run.target) && !resolveLinks(s.target, &run.target, &err)) return local(err);
  run.statePath = s.statePath.empty() ? defaultStatePath(run.target) : s.statePath;
  run.legacyState = s.statePath.empty() ? legacyStatePath(run.target) : "";
  if (!s.checkOnly && !mayWriteIn(parentPath(run.target), &err))
    return local(run.name + " can't be updated here (" + err +
                 "): run the update as a user who may write there");
  if (!s.checkOnly) {
    if (Problem p = takeLock(run)) return p;
    if (std::vector<DirEntry> beside; listDirectory(parentPath(run.target), &beside, &err))
      removeStaleUpdateScratch(parentPath(run.target), beside);
  }
  if (!readState(run.statePath, run.legacyState, &run.state, &err)) return local(err);
  run.installed = installedVersion(run);
  if (!plainNameReason(run.installed).empty()) run.installed.clear();
  return {};
}

// The manifest read and checked: its signature, its time against the
// state's and the clock, its text and the version it names.
Problem readOffer(Run& run) {
  const UpdateSettings& s = run.s;
  if (Problem p = readManifest(run)) return p;
  const std::string& where = run.manifest.where;
  if (!s.keys.empty()) {
    const int64_t now = std::time(nullptr);
    if (run.manifestAt > now + kClockSkew)
      return refused(where + ": signed at " + std::to_string(run.manifestAt) +
                     ", more than a day ahead of this machine's clock (" + std::to_string(now) +
                     "): the publisher's clock or this one is wrong");
    if (run.manifestAt < run.state.signedAt)
      return refused(where + ": signed at " + std::to_string(run.manifestAt) +
                     ", before the newest manifest accepted (" +
                     std::to_string(run.state.signedAt) + "): an older feed is served");
    if (run.terms.expires && *run.terms.expires < now)
      return {UpdateFailure::kStale,
              where + ": the feed is stale: its signature expired at " +
                  utcText(*run.terms.expires) + " (" +
                  durationText(static_cast<uint64_t>(now - *run.terms.expires)) +
                  " ago): a server serves an old copy of the feed, or the publisher stopped "
                  "renewing it"};
  }
  if (std::string why = checkManifestText(run.manifest.body, &run.m); !why.empty())
    return refused(where + ": " + why);
  std::string why = unsafeNameReason(run.m.Version);
  if (why.empty()) why = plainNameReason(run.m.Version);
  if (!why.empty())
    return refused(where + ": names version " + printable(run.m.Version) + ", which " + why);
  return {};
}

// The newest signature time accepted once the manifest is: its time where
// it was signed and is newer, the state's otherwise.
int64_t signedAtAfter(const Run& run) {
  return run.s.keys.empty() ? run.state.signedAt : std::max(run.state.signedAt, run.manifestAt);
}

// The state to record for the manifest's release installed.
UpdateState stateAfter(const Run& run) {
  return {signedAtAfter(run), run.m.Version, run.m.Sha256, run.state.place};
}

// Whether the target is the manifest's release already; read for its
// SHA-256 only where it may be: a release that comes after the installed
// one is fetched without reading the target whole first (a target that was
// the new release after all gets it again, from the image if the patch
// won't make it). An installed version given that is older than the
// state's (a program built as 1.0 that updated itself) may be out of date:
// there the target's SHA-256 decides.
Problem isUpToDate(Run& run, bool* upToDate) {
  *upToDate = false;
  const bool behindState = !run.s.installedVersion.empty() && !run.state.version.empty() &&
                           versionBefore(run.s.installedVersion, run.state.version);
  if (!behindState && !run.installed.empty() && versionBefore(run.installed, run.m.Version))
    return {};
  Sha256Digest have{};
  std::string err;
  if (!targetDigest(run, &have, &err)) return local(err);
  *upToDate = have == run.m.Sha256;
  return {};
}

// The new binary built: by the patch from the installed release where the
// feed has one that makes the manifest's SHA-256, from the image otherwise.
// How in `how`; a patch that failed in the notice.
Problem build(Run& run, std::optional<Built>* built, std::string* how, std::string* notice) {
  std::string err;
  auto made = [&] {
    Sha256Digest got{};
    return (*built)->sha.finish(&got, &err) && got == run.m.Sha256;
  };
  const bool byPatch = canPatchFrom(run);
  // The patch that carries references first, where the feed has one; then
  // BSDIFF40's; then the image.
  for (const std::string_view suffix : {kCarriedPatchSuffix, kPatchSuffix}) {
    if (!byPatch) break;
    built->emplace();
    const Problem p = buildFromPatch(run, &**built, suffix);
    if (p.kind == UpdateFailure::kCancelled || p.kind == UpdateFailure::kLocal) return p;
    if (!p && made()) {
      *how = "patch of " + std::to_string((*built)->fetched) + " bytes";
      return {};
    }
    const std::string next = suffix == kPatchSuffix ? "the image" : "the BSDIFF40 patch";
    if (p && !p.missing) addNotice(notice, "patch not used, " + next + " fetched: " + p.text);
    built->reset();
  }
  const UpdateStage stage = byPatch ? UpdateStage::kFetchImage : UpdateStage::kFetch;
  built->emplace();
  if (Problem p = buildFromImage(run, stage, &**built)) return p;
  Sha256Digest got{};
  if (!(*built)->sha.finish(&got, &err)) return local(err);
  if (got != run.m.Sha256)
    return refused(treePath(run.m.Version, run.s.platform + ".gz") + ": its content's SHA-256 is " +
                   base64(got) + ", the manifest names " + base64(run.m.Sha256));
  *how = "image of " + std::to_string((*built)->fetched) + " bytes";
  return {};
}

// In place: the target's owner (as root) and mode given to the file built,
// through the file itself; the target kept under a further name in the
// private directory; the file built renamed over it (aside first where the
// host won't replace a running program); then the state written. A state
// that can't be written puts the kept target back, so that a failure leaves
// both as they were, and a kill never leaves a state ahead of the target.
Problem install(Run& run, Built& built) {
  std::string err;
  unsigned bits = 0;
  const bool hasBits = permissionBits(run.target, &bits);
  if (!built.file.finish(&err) || !built.file.takeOwnerOf(run.target, &err)) return local(err);
  constexpr const char* kKept = "installed";
  std::string keepErr;
  const bool kept = run.work.linkIn(run.target, kKept, &keepErr);
  if (!built.file.install(run.target, hasBits ? &bits : nullptr, &err)) {
    if (kept) run.work.removeFile(kKept);
    return local(err);
  }
  if (writeState(run.statePath, run.legacyState, stateAfter(run), &err)) {
    if (kept) run.work.removeFile(kKept);
    return {};
  }
  std::string backErr;
  if (kept && run.work.moveOut(kKept, run.target, &backErr))
    return local(err + " (the target is as it was)");
  return local("the target is " + run.m.Version + " but the state was not written: " + err);
}

// What the manifest offers, as a result to go on from.
UpdateResult offered(const Run& run) {
  UpdateResult r;
  if (run.s.keys.empty())
    r.notice = "the feed is not authenticated: no -pubkey, only SHA-256 is checked";
  r.version = run.m.Version;
  r.description = run.m.Desc;
  r.sha256 = run.m.Sha256;
  r.previous = run.installed;
  if (run.terms.criticalBelow) {
    r.criticalBelow = *run.terms.criticalBelow;
    r.critical = !run.installed.empty() && versionBefore(run.installed, r.criticalBelow);
  }
  return r;
}

// The installation's place in rollouts: the state's, or drawn now and
// kept in it. A check holds no lock: it takes one to keep the place, and
// where the state can't be written goes on with the place drawn, saying so.
Problem rolloutPlace(Run& run, uint32_t* place, std::string* notice) {
  if (run.state.place) {
    *place = *run.state.place;
    return {};
  }
  std::string err;
  Problem p = run.locked ? Problem{} : takeLock(run);
  // Read again under the lock: another run may have drawn one, or
  // installed a release, since.
  UpdateState kept;
  if (!p && !readState(run.statePath, run.legacyState, &kept, &err)) p = local(err);
  if (!p && !kept.place) {
    kept.place = drawRolloutPlace();
    if (!writeState(run.statePath, run.legacyState, kept, &err)) p = local(err);
  }
  if (p.kind == UpdateFailure::kCancelled || (p && !run.s.checkOnly)) return p;
  if (p) {
    kept.place = drawRolloutPlace();
    addNotice(notice, "this installation's place in the rollout could not be kept (" + p.text +
                          "): the next check draws it again");
  }
  run.state.place = kept.place;
  *place = *kept.place;
  return {};
}

// Where the signed manifest holds its release back from this installation:
// the publisher halted its rollout, or the rollout has not reached the
// installation's place yet and the update is neither critical nor taken
// now. An update that holds the lock records the manifest's time, so that
// no older manifest (from before a halt) is taken after it.
std::optional<UpdateResult> heldBack(Run& run, UpdateResult r) {
  const ManifestTerms& terms = run.terms;
  if (run.s.keys.empty() || (!terms.halted && !terms.rollout)) return std::nullopt;
  const std::string offer =
      run.name + ": " + (run.installed.empty() ? "?" : run.installed) + " -> " + run.m.Version;
  if (terms.halted) {
    r.haltedAt = *terms.halted;
    r.said = offer + " halted: the publisher stopped its rollout at " + utcText(*terms.halted);
  } else {
    if (r.critical || run.s.ignoreRollout) return std::nullopt;
    uint32_t place = 0;
    if (Problem p = rolloutPlace(run, &place, &r.notice)) return failed(p);
    const int64_t at = rolloutTime(terms.published.value_or(run.manifestAt), *terms.rollout, place);
    if (at <= std::time(nullptr)) return std::nullopt;
    r.availableFrom = at;
    r.said = offer + " available from " + utcText(at) + " (a phased rollout)";
  }
  r.outcome = UpdateOutcome::kUpToDate;
  if (!run.s.checkOnly) {
    addNotice(&r.notice, "nothing was done");
    UpdateState kept = run.state;
    kept.signedAt = signedAtAfter(run);
    std::string err;
    if (kept.signedAt != run.state.signedAt &&
        !writeState(run.statePath, run.legacyState, kept, &err))
      return failed(local(err));
  }
  return r;
}

// The run's end where nothing is to be built: the offer is not what a
// check found, the target is up to date (the state written where it is
// behind), the feed offers an older release, or the run only checks.
std::optional<UpdateResult> decide(Run& run, UpdateResult r) {
  const UpdateSettings& s = run.s;
  const current& m = run.m;
  if (s.expected && (s.expected->first != m.Version || s.expected->second != m.Sha256))
    return failed({UpdateFailure::kMoved, run.manifest.where + ": offers " + m.Version +
                                              " now, not the " + s.expected->first +
                                              " that the check before found: check again"});
  std::string err;
  bool upToDate = false;
  if (Problem p = isUpToDate(run, &upToDate)) return failed(p);
  if (upToDate) {
    r.outcome = UpdateOutcome::kUpToDate;
    r.said = run.name + ": up to date (" + m.Version + ")";
    const UpdateState now = stateAfter(run);
    if (!s.checkOnly &&
        (run.state.version != now.version || run.state.signedAt != now.signedAt ||
         run.state.sha256 != now.sha256 || run.state.atOldName) &&
        !writeState(run.statePath, run.legacyState, now, &err))
      return failed(local(err));
    return r;
  }
  if (!run.installed.empty() && !s.allowDowngrade && versionBefore(m.Version, run.installed)) {
    r.outcome = UpdateOutcome::kUpToDate;
    r.said = run.name + ": up to date (" + run.installed + ")";
    addNotice(&r.notice, "the feed offers " + m.Version + ", older than " + run.installed +
                             " installed (-allow-downgrade to take it)");
    return r;
  }
  if (std::optional<UpdateResult> held = heldBack(run, r)) return held;
  if (!s.checkOnly) return std::nullopt;
  // Before anything is fetched: whether the target can be replaced here.
  const std::string from = run.installed.empty() ? "?" : run.installed;
  if (!mayWriteIn(parentPath(run.target), &err)) {
    UpdateResult f = failed(local(run.name + ": " + from + " -> " + m.Version +
                                  " is available but can't be applied here (" + err +
                                  "): run the update as a user who may write there"));
    f.version = m.Version;
    f.description = m.Desc;
    return f;
  }
  if (Problem p = lookAhead(run, &r)) return failed(p);
  r.outcome = UpdateOutcome::kAvailable;
  r.said = run.name + ": " + from + " -> " + m.Version + " available, " +
           (r.byPatch ? "patch" : "image") + " of " + std::to_string(r.fetchBytes) + " bytes";
  return r;
}

// The new binary built and installed, the state recorded. What was fetched
// stays for the next run unless it was refused or used.
UpdateResult update(Run& run, UpdateResult r) {
  std::string err;
  if (!makePrivateDirectory(parentPath(run.target), &run.work, &err)) return failed(local(err));
  const auto dropParts = [&run] {
    for (const std::string& part : run.parts) removeFile(part.c_str());
  };
  std::optional<Built> built;
  std::string how;
  if (Problem p = build(run, &built, &how, &r.notice)) {
    if (p.kind == UpdateFailure::kRefused) dropParts();
    return failed(p);
  }
  if (Problem p = install(run, *built)) return failed(p);
  r.fetchBytes = built->fetched;
  built.reset();
  dropParts();
  r.outcome = UpdateOutcome::kUpdated;
  r.installedPath = run.target;
  r.byPatch = how.starts_with("patch");
  r.said = run.name + ": " + (run.installed.empty() ? "?" : run.installed) + " -> " +
           run.m.Version + ", " + how;
  return r;
}

}  // namespace

std::string hostPlatform() {
  return QUORVANE_HOST_PLATFORM;
}

UpdateResult runUpdate(const UpdateSettings& settings) {
  // The run's fetches share one connection to the feed's server.
  FetchSession session;
  Run run;
  run.s = settings;
  run.s.feed.session = &session;
  run.s.feed.userAgent = (settings.userAgent.empty() ? "" : settings.userAgent + " ") +
                         "quorvane-update/" QUORVANE_VERSION;
  if (Problem p = openRun(run)) return failed(p);
  if (Problem p = readOffer(run)) return failed(p);
  UpdateResult r = offered(run);
  if (const std::optional<UpdateResult> decided = decide(run, r)) return *decided;
  return update(run, std::move(r));
}

}  // namespace quorvane
