#include "update.h"

#include <chrono>
#include <optional>
#include <thread>

#include "base64.h"
#include "bsdiff_patch.h"
#include "image_check.h"
#include "manifest.h"
#include "paths.h"
#include "scratch_file.h"
#include "sys.h"
#include "temp_name.h"
#include "version_order.h"

namespace quorvane {

namespace {

constexpr uint64_t kMaxManifestBytes = uint64_t{16} << 20;
constexpr uint64_t kMaxSignatureBytes = 64 << 10;
constexpr uint64_t kMaxStateBytes = 64 << 10;
// A signature that does not match its manifest may be a publish under way
// (the new signature lands just before the new manifest): read again.
constexpr int kManifestTries = 4;
constexpr size_t kPiece = size_t{1} << 20;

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

// The temporaries that killed runs left beside the target.
void removeStaleTemporaries(const std::string& dir) {
  std::vector<DirEntry> entries;
  std::string err;
  if (!listDirectory(dir, &entries, &err)) return;
  for (const DirEntry& e : entries)
    if (!e.isDir && isTemporaryName(e.name)) removeIfUnheld(joinPath({dir, e.name}));
}

// The SHA-256 of the file at `path`, read once.
bool digestOfFile(const std::string& path, Sha256Digest* digest, std::string* err) {
  FileHandle file = kNoFile;
  uint64_t size = 0;
  if (!openRegularFile(path, &file, &size, err)) return false;
  Sha256 sha;
  std::vector<uint8_t> piece(kPiece);
  bool ok = true;
  for (size_t got = 0; (ok = readFull(file, piece, &got, path, err)) && got > 0;)
    sha.update({piece.data(), got});
  closeFile(file);
  return ok && sha.finish(digest, err);
}

// Whether one of `keys` signed the file read as `file` under `treePath`;
// the signature's time in `signedAt`. What is wrong otherwise.
std::string checkSigned(const UpdateSettings& s, const FeedFile& file, const std::string& treePath,
                        int64_t* signedAt) {
  const FeedFile sig =
      readFeedFile(s.feed, treePath + std::string(kSignatureSuffix), kMaxSignatureBytes);
  if (!sig.problem.empty()) return "not signed: " + sig.where + ": " + sig.problem;
  std::string why;
  for (const PublicKey& key : s.keys) {
    why = checkSignature(key, sig.body, file.blake2b, treePath);
    if (why.empty()) {
      if (!signatureTime(sig.body, signedAt)) return sig.where + ": names no time it was signed";
      return "";
    }
  }
  return sig.where + ": " + why;
}

// A file of the feed fetched into a scratch file beside the target.
struct Fetched {
  FeedFile file;
  ScratchFile scratch;
};

// With keys, its signature must be sound and of the manifest's publish
// time `manifestAt`. What is wrong, "" when it can be used.
std::string fetchToScratch(const UpdateSettings& s, const std::string& treePath, int64_t manifestAt,
                           Fetched* f) {
  std::string err;
  if (!f->scratch.create(parentPath(s.target), &err)) return err;
  f->file = readFeedFile(s.feed, treePath, s.maxSize, [&](std::span<const uint8_t> piece) {
    return f->scratch.append(piece, &err);
  });
  if (!f->file.problem.empty()) return err.empty() ? f->file.where + ": " + f->file.problem : err;
  if (!f->scratch.finish(&err, false)) return err;
  if (s.keys.empty()) return "";
  int64_t at = 0;
  if (std::string why = checkSigned(s, f->file, treePath, &at); !why.empty()) return why;
  if (at != manifestAt) return treePath + ": signed at another time than the manifest";
  return "";
}

// The new binary being built beside the target, hashed as it is written and
// held to the size limit.
struct Built {
  ScratchFile file;
  Sha256 sha;
  uint64_t bytes = 0;
  uint64_t fetched = 0;  // the bytes of the patch or image it was built from
  std::string problem;
  bool add(std::span<const uint8_t> piece, uint64_t maxSize) {
    bytes += piece.size();
    if (bytes > maxSize) {
      problem = "its content is larger than " + std::to_string(maxSize) + " bytes";
      return false;
    }
    sha.update(piece);
    return file.append(piece, &problem);
  }
};

// Builds the new binary from the installed one with the patch `from`/`to`.
std::string buildFromPatch(const UpdateSettings& s, const std::string& installed,
                           const current& manifest, int64_t manifestAt, Built* built) {
  const std::string inTree =
      treePath(installed, treePath(manifest.Version, s.platform + ".bsdiff"));
  Fetched patch;
  if (std::string why = fetchToScratch(s, inTree, manifestAt, &patch); !why.empty()) return why;
  std::string err;
  built->fetched = patch.file.bytes;
  const ByteSpan patchBytes = bytesIn(patch.scratch.readable());
  std::array<uint8_t, kPatchHeaderSize> header{};
  uint64_t newSize = 0;
  if (patchBytes.size < header.size() || !patchBytes.read(0, header, &err) ||
      !patchNewSize(header, &newSize, &err))
    return patch.file.where + ": " + (err.empty() ? "not a BSDIFF40 patch" : err);
  if (newSize > s.maxSize)
    return patch.file.where + ": makes " + std::to_string(newSize) + " bytes, more than " +
           std::to_string(s.maxSize);
  ReadableFile old;
  if (!old.open(s.target, &err)) return err;
  if (!built->file.create(parentPath(s.target), &err)) return err;
  std::string problem =
      applyPatch(patchBytes, bytesIn(old), newSize,
                 [&](std::span<const uint8_t> piece) { built->add(piece, s.maxSize); });
  if (problem.empty()) problem = built->problem;
  return problem.empty() ? "" : patch.file.where + ": " + problem;
}

// Builds the new binary from the release's image.
std::string buildFromImage(const UpdateSettings& s, const current& manifest, int64_t manifestAt,
                           Built* built) {
  const std::string inTree = treePath(manifest.Version, s.platform + ".gz");
  Fetched image;
  if (std::string why = fetchToScratch(s, inTree, manifestAt, &image); !why.empty()) return why;
  std::string err;
  built->fetched = image.file.bytes;
  if (!built->file.create(parentPath(s.target), &err)) return err;
  const ImageCheck inflated =
      inflateImage(image.scratch.path(), [&](std::span<const uint8_t> piece, std::string* e) {
        if (built->add(piece, s.maxSize)) return true;
        *e = built->problem;
        return false;
      });
  return inflated.problem.empty() ? "" : image.file.where + ": " + inflated.problem;
}

UpdateResult failed(std::string problem) {
  UpdateResult r;
  r.problem = std::move(problem);
  return r;
}

}  // namespace

std::string defaultStatePath(const std::string& target) {
  return target + ".quorvane-state";
}

std::string hostPlatform() {
  return QUORVANE_HOST_PLATFORM;
}

UpdateResult runUpdate(const UpdateSettings& s) {
  UpdateResult r;
  const std::string name =
      pathComponents(s.target).empty() ? s.target : std::string(pathComponents(s.target).back());
  const std::string statePath = s.statePath.empty() ? defaultStatePath(s.target) : s.statePath;
  std::string err;
  if (isLink(s.target))
    return failed(s.target + ": a symbolic link; name the file it leads to as the target");
  removeStaleTemporaries(parentPath(s.target));
  State state;
  if (!readState(statePath, &state, &err)) return failed(err);
  const std::string installed = !s.installedVersion.empty() ? s.installedVersion : state.version;
  if (s.keys.empty())
    r.notice = "the feed is not authenticated: no -pubkey, only SHA-256 is checked";

  // The manifest, and with keys its signature.
  const std::string manifestPath = s.platform + ".json";
  FeedFile manifest;
  int64_t manifestAt = 0;
  for (int attempt = 1;; ++attempt) {
    manifest = readFeedFile(s.feed, manifestPath, kMaxManifestBytes);
    if (!manifest.problem.empty()) return failed(manifest.where + ": " + manifest.problem);
    if (s.keys.empty()) break;
    const std::string why = checkSigned(s, manifest, manifestPath, &manifestAt);
    if (why.empty()) break;
    if (attempt < kManifestTries && why.ends_with("the signature does not match the file")) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    return failed(why + (attempt > 1 ? " (read " + std::to_string(attempt) + " times)" : ""));
  }
  if (!s.keys.empty() && manifestAt < state.signedAt)
    return failed(manifest.where + ": signed at " + std::to_string(manifestAt) +
                  ", before the newest manifest accepted (" + std::to_string(state.signedAt) +
                  "): an older feed is served");
  current m;
  if (std::string why = checkManifestText(manifest.body, &m); !why.empty())
    return failed(manifest.where + ": " + why);
  if (std::string why = unsafeNameReason(m.Version); !why.empty())
    return failed(manifest.where + ": names version " + m.Version + ", which " + why);

  Sha256Digest have{};
  if (!digestOfFile(s.target, &have, &err)) return failed(err);
  if (have == m.Sha256) {
    r.outcome = UpdateOutcome::kUpToDate;
    r.said = name + ": up to date (" + m.Version + ")";
    if (!s.checkOnly && (state.version != m.Version || state.signedAt != manifestAt) &&
        !writeState(statePath, {manifestAt, m.Version}, &err))
      return failed(err);
    return r;
  }
  if (!installed.empty() && !s.allowDowngrade && versionBefore(m.Version, installed))
    return failed(manifest.where + ": names version " + m.Version + ", older than " + installed +
                  " installed (-allow-downgrade to take it)");
  const std::string from = installed.empty() ? "?" : installed;
  if (s.checkOnly) {
    r.outcome = UpdateOutcome::kAvailable;
    r.said = name + ": " + from + " -> " + m.Version + " available";
    return r;
  }

  // The patch from the installed release first, then the image.
  std::optional<Built> built;
  std::string how;
  if (!installed.empty() && installed != m.Version && unsafeNameReason(installed).empty()) {
    built.emplace();
    const std::string why = buildFromPatch(s, installed, m, manifestAt, &*built);
    Sha256Digest got{};
    if (why.empty() && built->sha.finish(&got, &err) && got == m.Sha256) {
      how = "patch of " + std::to_string(built->fetched) + " bytes";
    } else {
      if (!why.empty() && !why.ends_with("No such file or directory") &&
          !why.ends_with("HTTP status 404"))
        r.notice += (r.notice.empty() ? "" : "; ") + ("patch not used: " + why);
      built.reset();
    }
  }
  if (!built) {
    built.emplace();
    if (std::string why = buildFromImage(s, m, manifestAt, &*built); !why.empty())
      return failed(why);
    Sha256Digest got{};
    if (!built->sha.finish(&got, &err)) return failed(err);
    if (got != m.Sha256)
      return failed(treePath(m.Version, s.platform + ".gz") + ": its content's SHA-256 is " +
                    base64(got) + ", the manifest names " + base64(m.Sha256));
    how = "image of " + std::to_string(built->fetched) + " bytes";
  }

  // In place: the target's mode kept, renamed over it, then the state.
  unsigned bits = 0;
  const bool hasBits = permissionBits(s.target, &bits);
  if (!built->file.finish(&err) || !built->file.install(s.target, hasBits ? &bits : nullptr, &err))
    return failed(err);
  if (!writeState(statePath, {manifestAt, m.Version}, &err))
    return failed("the target is " + m.Version + " but the state was not written: " + err);
  r.outcome = UpdateOutcome::kUpdated;
  r.said = name + ": " + from + " -> " + m.Version + ", " + how;
  return r;
}

}  // namespace quorvane
