#include "feed.h"

#include <memory>
#include <vector>

#include "fetch.h"
#include "paths.h"
#include "sys.h"

namespace quorvane {

namespace {

constexpr size_t kPiece = size_t{1} << 20;

// Marks `f` as longer than `maxBytes`.
void setTooLarge(FeedFile& f, uint64_t maxBytes) {
  f.tooLarge = true;
  f.problem = "larger than " + std::to_string(maxBytes) + " bytes";
}

// The components of a '/'-separated path in the tree.
std::vector<std::string_view> treeComponents(std::string_view treePath) {
  std::vector<std::string_view> names;
  for (size_t at = 0; at <= treePath.size();) {
    const size_t slash = std::min(treePath.find('/', at), treePath.size());
    names.push_back(treePath.substr(at, slash - at));
    at = slash + 1;
  }
  return names;
}

FeedFile readFromDirectory(const std::string& root, const std::string& treePath, uint64_t maxBytes,
                           const std::function<bool(std::span<const uint8_t>)>& sink,
                           bool lookOnly = false) {
  FeedFile f;
  std::string path = root;
  for (std::string_view name : treeComponents(treePath)) path = joinPath({path, name});
  f.where = path;
  bool isDir = false;
  std::string err;
  if (!statPath(path, &isDir, &err)) {
    f.missing = true;
    f.problem = err;
    return f;
  }
  if (lookOnly) {
    FileHandle file = kNoFile;
    if (openRegularFile(path, &file, &f.bytes, &f.problem)) closeFile(file);
    return f;
  }
  FileHandle file = kNoFile;
  uint64_t size = 0;
  if (!openRegularFile(path, &file, &size, &f.problem)) return f;
  Blake2b b2;
  // A small file's buffer is its size and a byte to see its end, so that a
  // manifest or a signature does not cost a mebibyte.
  const size_t pieceSize = size < kPiece ? static_cast<size_t>(size) + 1 : kPiece;
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(pieceSize);
  const std::span<uint8_t> piece(buffer.get(), pieceSize);
  for (;;) {
    size_t got = 0;
    if (!readFull(file, piece, &got, path, &f.problem)) break;
    if (got == 0) break;
    if (f.bytes + got > maxBytes) {
      setTooLarge(f, maxBytes);
      break;
    }
    const std::span<const uint8_t> bytes(piece.data(), got);
    f.bytes += got;
    b2.update(bytes);
    if (!sink) {
      f.body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else if (!sink(bytes)) {
      f.problem = "the read was stopped";
      break;
    }
  }
  closeFile(file);
  if (f.problem.empty()) f.blake2b = b2.finish();
  return f;
}

}  // namespace

bool isUrl(const std::string& root) {
  return root.starts_with("http://") || root.starts_with("https://");
}

FeedFile readFeedFile(const Feed& feed, const std::string& treePath, uint64_t maxBytes,
                      const std::function<bool(std::span<const uint8_t>)>& sink) {
  if (!isUrl(feed.root)) return readFromDirectory(feed.root, treePath, maxBytes, sink);
  FeedFile f;
  f.where = urlOf(feed.root, treeComponents(treePath));
  Fetched got = fetch(f.where, {.maxBytes = maxBytes,
                                .timeout = feed.timeout,
                                .caFile = feed.caFile,
                                .keepBody = !sink,
                                .sink = sink,
                                .sha256 = false,
                                .session = feed.session});
  f.missing = got.problem == "HTTP status 404";
  if (got.tooLarge)
    setTooLarge(f, maxBytes);
  else
    f.problem = got.problem;
  if (!got.contentEncoding.empty() && got.contentEncoding != "identity" && f.problem.empty())
    f.problem = "served with Content-Encoding: " + got.contentEncoding;
  f.bytes = got.bytes;
  f.blake2b = got.blake2b;
  f.body = std::move(got.body);
  return f;
}

FeedFile lookUpFeedFile(const Feed& feed, const std::string& treePath) {
  if (!isUrl(feed.root)) return readFromDirectory(feed.root, treePath, 0, {}, true);
  FeedFile f;
  f.where = urlOf(feed.root, treeComponents(treePath));
  FetchRequest head;
  head.timeout = feed.timeout;
  head.caFile = feed.caFile;
  head.headOnly = true;
  head.session = feed.session;
  const Fetched got = fetch(f.where, head);
  f.missing = got.problem == "HTTP status 404";
  f.problem = got.problem;
  f.bytes = got.length > 0 ? static_cast<uint64_t>(got.length) : 0;
  return f;
}

}  // namespace quorvane
