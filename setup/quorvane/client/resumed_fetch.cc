#include "resumed_fetch.h"

#include <optional>

#include "hex.h"
#include "signature.h"
#include "sys.h"

namespace quorvane {

std::string partPathFor(const std::string& statePath, const std::string& treePath,
                        const Sha256Digest& manifestSha) {
  Sha256 sha;
  sha.update({reinterpret_cast<const uint8_t*>(treePath.data()), treePath.size()});
  sha.update(manifestSha);
  Sha256Digest key{};
  std::string err;
  sha.finish(&key, &err);
  return statePath + "." + hexText(std::span(key).first(8)) + ".part";
}

namespace {

// One fetch into the part, `part->readable`, from what it holds on
// (`from`); the whole's hash in `part->file.blake2b`.
bool fetchOnce(const Feed& feed, const std::string& treePath, const FeedRead& how, uint64_t from,
               PartFetch* part, std::string* err) {
  const FileHandle file = part->readable.handle();
  std::optional<Blake2b> whole;
  whole.emplace();
  bool failed = false;
  // What is there from an earlier run, hashed before the rest comes.
  part->readable.adopt(file, from, part->path);
  if (!readThrough(
          part->readable, [&](std::span<const uint8_t> piece) { whole->update(piece); }, err))
    return false;
  uint64_t size = from;
  FeedRead r = how;
  r.from = from;
  r.restart = [&] {
    failed = failed || !setFileEnd(file, 0, false, part->path, err);
    whole.emplace();
    size = 0;
  };
  bool tooLarge = false;
  r.sink = [&](std::span<const uint8_t> piece) {
    if (failed) return false;
    if (size + piece.size() > how.maxBytes) {
      tooLarge = true;
      return false;
    }
    whole->update(piece);
    if (!writeAll(file, piece, part->path, err)) {
      failed = true;
      return false;
    }
    size += piece.size();
    return true;
  };
  part->file = readFeedFile(feed, treePath, r);
  if (failed) return false;
  if (tooLarge) {
    part->file.tooLarge = true;
    part->file.problem = "larger than " + std::to_string(how.maxBytes) + " bytes";
  }
  part->file.blake2b = whole->finish();
  part->size = size;
  part->kept = part->file.resumed ? from : 0;
  return true;
}

}  // namespace

bool fetchIntoPart(const Feed& feed, const std::string& treePath, const std::string& path,
                   const FeedRead& how, PartFetch* part, std::string* err) {
  part->path = path;
  FileHandle file = kNoFile;
  uint64_t held = 0;
  if (!openOwnFile(path, &file, &held, err)) return false;
  part->readable.adopt(file, 0, path);  // closed with it, whatever happens
  if (held > how.maxBytes && !setFileEnd(file, held = 0, false, path, err)) return false;
  if (!fetchOnce(feed, treePath, how, held, part, err)) return false;
  // A server with no more of it (416): what was kept is all there is, or
  // not the file's at all; read the whole again.
  if (held > 0 && part->file.problem == "HTTP status 416") {
    if (!setFileEnd(file, 0, false, path, err) || !fetchOnce(feed, treePath, how, 0, part, err))
      return false;
  }
  if (!part->file.problem.empty()) return true;
  if (!setFileEnd(file, part->size, true, path, err)) return false;
  part->readable.adopt(file, part->size, path);
  return true;
}

}  // namespace quorvane
