#include "update.h"

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "base64.h"
#include "bsdiff_patch.h"
#include "image_check.h"
#include "manifest.h"
#include "paths.h"
#include "scratch_file.h"
#include "sys.h"
#include "version_order.h"

namespace quorvane {

namespace {

constexpr uint64_t kMaxManifestBytes = uint64_t{16} << 20;
constexpr uint64_t kMaxSignatureBytes = 64 << 10;
constexpr uint64_t kMaxStateBytes = 64 << 10;
// A signature that does not match its manifest may be a publish under way
// (the new signature lands just before the new manifest): read again.
constexpr int kManifestTries = 4;

// What the state file holds: the newest signature time accepted and the
// version installed, each on a line of its own.
struct State {
  int64_t signedAt = 0;
  std::string version;
};

bool readState(const std::string& path, State* state, std::string* err) {
  std::string text;
  bool isDir = false;
  if (!statPath(path, &isDir, err)) return true;  // none yet
  if (!readSmallFile(path, kMaxStateBytes, &text, err)) return false;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = std::string_view(text).substr(at, end - at);
    if (line.starts_with("timestamp: ")) {
      const std::string digits(line.substr(11));
      if (digits.empty() || digits.size() > 18 ||
          digits.find_first_not_of("0123456789") != std::string::npos) {
        *err = path + ": not a state file of quorvane-update's";
        return false;
      }
      state->signedAt = std::stoll(digits);
    } else if (line.starts_with("version: ")) {
      state->version = line.substr(9);
    }
    at = end + 1;
  }
  return true;
}

// Written as every file here is: a temporary beside it, synced, renamed.
bool writeState(const std::string& path, const State& state, std::string* err) {
  const std::string text =
      "timestamp: " + std::to_string(state.signedAt) + "\nversion: " + state.version + "\n";
  constexpr unsigned kStateBits = 0644;
  ScratchFile file;
  return file.create(parentPath(path), err) &&
         file.append({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, err) &&
         file.finish(err) && file.install(path, &kStateBits, err);
}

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

// A refusal of what was built from the file at `where` names that file.
Problem about(const std::string& where, Problem p) {
  if (p.kind == UpdateFailure::kRefused) p.text = where + ": " + p.text;
  return p;
}

// What reading `file` from the feed went wrong with, as a Problem.
Problem readProblem(const FeedFile& file, bool cancelled) {
  if (cancelled) return {UpdateFailure::kCancelled, "cancelled"};
  return {file.tooLarge ? UpdateFailure::kRefused : UpdateFailure::kUnreachable,
          file.where + ": " + file.problem, file.missing};
}

// Whether one of `keys` signed the file read as `file` under `treePath`;
// the signature's time in `signedAt`.
Problem checkSigned(const UpdateSettings& s, const FeedFile& file, const std::string& treePath,
                    int64_t* signedAt) {
  const FeedFile sig =
      readFeedFile(s.feed, treePath + std::string(kSignatureSuffix), kMaxSignatureBytes);
  if (!sig.problem.empty()) {
    Problem p = readProblem(sig, false);
    if (sig.missing) p = refused("not signed: " + p.text);
    return p;
  }
  std::string why;
  for (const PublicKey& key : s.keys) {
    why = checkSignature(key, sig.body, file.blake2b, treePath);
    if (why.empty()) {
      if (!signatureTime(sig.body, signedAt))
        return refused(sig.where + ": names no time it was signed");
      return {};
    }
  }
  return refused(sig.where + ": " + why);
}

// A file of the feed fetched into a scratch file beside the target.
struct FetchedFile {
  FeedFile file;
  ScratchFile scratch;
};

// With keys, its signature must be sound and of the manifest's publish
// time `manifestAt`.
Problem fetchToScratch(const UpdateSettings& s, const std::string& dir, const std::string& treePath,
                       int64_t manifestAt, FetchedFile* f) {
  std::string err;
  if (!f->scratch.create(dir, &err)) return local(err);
  bool cancelled = false;
  uint64_t got = 0;
  f->file = readFeedFile(s.feed, treePath, s.maxSize, [&](std::span<const uint8_t> piece) {
    got += piece.size();
    if (s.progress && !s.progress(UpdateStage::kFetch, got, 0)) {
      cancelled = true;
      return false;
    }
    return f->scratch.append(piece, &err);
  });
  if (!err.empty()) return local(err);
  if (!f->file.problem.empty()) return readProblem(f->file, cancelled);
  if (!f->scratch.finish(&err, false)) return local(err);
  if (s.keys.empty()) return {};
  int64_t at = 0;
  if (Problem p = checkSigned(s, f->file, treePath, &at)) return p;
  if (at != manifestAt) return refused(treePath + ": signed at another time than the manifest");
  return {};
}

// The new binary being built beside the target, hashed as it is written and
// held to the size limit.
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

// Builds the new binary from the installed one with the patch `from`/`to`.
Problem buildFromPatch(const UpdateSettings& s, const std::string& target,
                       const std::string& installed, const current& manifest, int64_t manifestAt,
                       Built* built) {
  const std::string inTree =
      treePath(installed, treePath(manifest.Version, s.platform + ".bsdiff"));
  FetchedFile patch;
  if (Problem p = fetchToScratch(s, parentPath(target), inTree, manifestAt, &patch)) return p;
  std::string err;
  built->fetched = patch.file.bytes;
  const ByteSpan patchBytes = bytesIn(patch.scratch.readable());
  std::array<uint8_t, kPatchHeaderSize> header{};
  uint64_t newSize = 0;
  if (patchBytes.size < header.size() || !patchBytes.read(0, header, &err) ||
      !patchNewSize(header, &newSize, &err))
    return refused(patch.file.where + ": " + (err.empty() ? "not a BSDIFF40 patch" : err));
  if (newSize > s.maxSize)
    return refused(patch.file.where + ": makes " + std::to_string(newSize) + " bytes, more than " +
                   std::to_string(s.maxSize));
  ReadableFile old;
  if (!old.open(target, &err) || !built->file.create(parentPath(target), &err)) return local(err);
  built->file.writeBehind();
  built->total = newSize;
  const std::string problem = applyPatch(
      patchBytes, bytesIn(old), newSize,
      [&](std::span<const uint8_t> piece) { return built->add(piece, s); }, processorCount());
  if (built->problem) return about(patch.file.where, built->problem);
  return problem.empty() ? Problem{} : refused(patch.file.where + ": " + problem);
}

// Builds the new binary from the release's image.
Problem buildFromImage(const UpdateSettings& s, const std::string& target, const current& manifest,
                       int64_t manifestAt, Built* built) {
  const std::string inTree = treePath(manifest.Version, s.platform + ".gz");
  FetchedFile image;
  if (Problem p = fetchToScratch(s, parentPath(target), inTree, manifestAt, &image)) return p;
  std::string err;
  built->fetched = image.file.bytes;
  if (!built->file.create(parentPath(target), &err)) return local(err);
  built->file.writeBehind();
  const ImageCheck inflated =
      inflateImage(image.scratch.path(), [&](std::span<const uint8_t> piece, std::string* e) {
        if (built->add(piece, s)) return true;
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
// the signature does not match it; its publish time in `signedAt`.
Problem readManifest(const UpdateSettings& s, FeedFile* manifest, int64_t* signedAt) {
  const std::string path = s.platform + ".json";
  for (int attempt = 1;; ++attempt) {
    *manifest = readFeedFile(s.feed, path, kMaxManifestBytes);
    if (!manifest->problem.empty()) return readProblem(*manifest, false);
    if (s.keys.empty()) return {};
    Problem p = checkSigned(s, *manifest, path, signedAt);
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
void lookAhead(const UpdateSettings& s, const std::string& installed, const current& m,
               UpdateResult* r) {
  if (!installed.empty() && installed != m.Version && unsafeNameReason(installed).empty()) {
    const FeedFile patch =
        lookUpFeedFile(s.feed, treePath(installed, treePath(m.Version, s.platform + ".bsdiff")));
    if (patch.problem.empty()) {
      r->byPatch = true;
      r->fetchBytes = patch.bytes;
      return;
    }
  }
  r->fetchBytes = lookUpFeedFile(s.feed, treePath(m.Version, s.platform + ".gz")).bytes;
}

}  // namespace

std::string defaultStatePath(const std::string& target) {
  return target + ".quorvane-state";
}

std::string hostPlatform() {
  return QUORVANE_HOST_PLATFORM;
}

UpdateResult runUpdate(const UpdateSettings& settings) {
  // The run's fetches share one connection to the feed's server.
  FetchSession session;
  UpdateSettings s = settings;
  s.feed.session = &session;
  UpdateResult r;
  const std::string name =
      pathComponents(s.target).empty() ? s.target : std::string(pathComponents(s.target).back());
  std::string err;
  // A link has the file it leads to replaced, and that file's state kept.
  std::string target = s.target;
  if (isLink(target) && !resolveLinks(s.target, &target, &err)) return failed(local(err));
  const std::string statePath = s.statePath.empty() ? defaultStatePath(target) : s.statePath;
  // The temporaries that killed runs left beside the target.
  std::string listErr;
  if (std::vector<DirEntry> beside; listDirectory(parentPath(target), &beside, &listErr))
    removeStaleTemporaries(parentPath(target), beside);
  State state;
  if (!readState(statePath, &state, &err)) return failed(local(err));
  const std::string installed = !s.installedVersion.empty() ? s.installedVersion : state.version;
  if (s.keys.empty())
    r.notice = "the feed is not authenticated: no -pubkey, only SHA-256 is checked";

  FeedFile manifest;
  int64_t manifestAt = 0;
  if (Problem p = readManifest(s, &manifest, &manifestAt)) return failed(p);
  if (!s.keys.empty() && manifestAt < state.signedAt)
    return failed(refused(manifest.where + ": signed at " + std::to_string(manifestAt) +
                          ", before the newest manifest accepted (" +
                          std::to_string(state.signedAt) + "): an older feed is served"));
  current m;
  if (std::string why = checkManifestText(manifest.body, &m); !why.empty())
    return failed(refused(manifest.where + ": " + why));
  if (std::string why = unsafeNameReason(m.Version); !why.empty())
    return failed(refused(manifest.where + ": names version " + m.Version + ", which " + why));
  r.version = m.Version;
  r.description = m.Desc;

  // The target is read for its SHA-256 only where it may be the manifest's
  // release already: a release that comes after the installed one is
  // fetched without reading the target whole first (a target that was the
  // new release after all gets it again, from the image if the patch won't
  // make it).
  if (installed.empty() || !versionBefore(installed, m.Version)) {
    Sha256Digest have{};
    if (!digestOfFile(target, &have, &err)) return failed(local(err));
    if (have == m.Sha256) {
      r.outcome = UpdateOutcome::kUpToDate;
      r.said = name + ": up to date (" + m.Version + ")";
      if (!s.checkOnly && (state.version != m.Version || state.signedAt != manifestAt) &&
          !writeState(statePath, {manifestAt, m.Version}, &err))
        return failed(local(err));
      return r;
    }
  }
  if (!installed.empty() && !s.allowDowngrade && versionBefore(m.Version, installed))
    return failed(refused(manifest.where + ": names version " + m.Version + ", older than " +
                          installed + " installed (-allow-downgrade to take it)"));
  const std::string from = installed.empty() ? "?" : installed;
  if (s.checkOnly) {
    lookAhead(s, installed, m, &r);
    r.outcome = UpdateOutcome::kAvailable;
    r.said = name + ": " + from + " -> " + m.Version + " available, " +
             (r.byPatch ? "patch" : "image") + " of " + std::to_string(r.fetchBytes) + " bytes";
    return r;
  }

  // The patch from the installed release first, then the image.
  std::optional<Built> built;
  std::string how;
  if (!installed.empty() && installed != m.Version && unsafeNameReason(installed).empty()) {
    built.emplace();
    const Problem p = buildFromPatch(s, target, installed, m, manifestAt, &*built);
    if (p.kind == UpdateFailure::kCancelled || p.kind == UpdateFailure::kLocal) return failed(p);
    Sha256Digest got{};
    if (!p && built->sha.finish(&got, &err) && got == m.Sha256) {
      how = "patch of " + std::to_string(built->fetched) + " bytes";
    } else {
      if (p && !p.missing)
        r.notice += (r.notice.empty() ? "" : "; ") + ("patch not used: " + p.text);
      built.reset();
    }
  }
  if (!built) {
    built.emplace();
    if (Problem p = buildFromImage(s, target, m, manifestAt, &*built)) return failed(p);
    Sha256Digest got{};
    if (!built->sha.finish(&got, &err)) return failed(local(err));
    if (got != m.Sha256)
      return failed(refused(treePath(m.Version, s.platform + ".gz") +
                            ": its content's SHA-256 is " + base64(got) + ", the manifest names " +
                            base64(m.Sha256)));
    how = "image of " + std::to_string(built->fetched) + " bytes";
  }

  // In place: the target's mode (and owner, as root) kept, renamed over it
  // (aside first where the host won't replace a running program), then the
  // state.
  unsigned bits = 0;
  const bool hasBits = permissionBits(target, &bits);
  if (!built->file.finish(&err) || !copyOwner(target, built->file.path(), &err) ||
      !built->file.install(target, hasBits ? &bits : nullptr, &err))
    return failed(local(err));
  if (!writeState(statePath, {manifestAt, m.Version}, &err))
    return failed(local("the target is " + m.Version + " but the state was not written: " + err));
  r.outcome = UpdateOutcome::kUpdated;
  r.said = name + ": " + from + " -> " + m.Version + ", " + how;
  return r;
}

}  // namespace quorvane
