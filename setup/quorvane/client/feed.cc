/*
 * Gets one file of a published tree from either a local directory or a web server, and reports
 * both through the same FeedFile, so a caller need not know which it was. The two public readers
 * branch on the root: an HTTP root is split and fetched, anything else goes through
 * readFromDirectory. Failures are returned as text in the result's problem field, so a caller must
 * look at that before using the body or digest.
 */
#include "feed.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "fetch.h"
#include "paths.h"
#include "scratch_file.h"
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
  // The names are views into treePath, which must outlive them. An empty path, or a trailing
  // slash, yields an empty last name: "a/" gives "a" and "".
  std::vector<std::string_view> names;
  for (size_t at = 0; at <= treePath.size();) {
    const size_t slash = std::min(treePath.find('/', at), treePath.size());
    names.push_back(treePath.substr(at, slash - at));
    at = slash + 1;
  }
  return names;
}

// The directory a file:// URL names (its text percent-decoded), or `root`
// itself.
std::string directoryOf(const std::string& root) {
  std::string_view rest = root;
  if (rest.size() < 7 || !std::equal(rest.begin(), rest.begin() + 7, "file://", [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
      }))
    return root;
  rest.remove_prefix(7);
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  std::string dir;
  for (size_t i = 0; i < rest.size(); ++i) {
    const auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    // A '%' without two hex digits after it is kept as it stands.
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      dir += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
      i += 2;
    } else {
      dir += rest[i];
    }
  }
  // "file:///C:/feed" names C:/feed on Windows.
  if (dir.size() > 2 && dir[0] == '/' && dir[2] == ':') dir.erase(0, 1);
  return dir;
}

FeedFile readFromDirectory(const std::string& root, const std::string& treePath,
                           const FeedRead& how, bool lookOnly = false) {
  FeedFile f;
  std::string path = directoryOf(root);
  for (std::string_view name : treeComponents(treePath)) path = joinPath({path, name});
  f.where = path;
  bool isDir = false;
  std::string err;
  if (!statPath(path, &isDir, &err)) {
    f.missing = true;
    f.problem = err;
    return f;
  }
  // A look-up stops here, before any content is read, so it yields no body or digest.
  if (lookOnly) {
    FileHandle file = kNoFile;
    if (openRegularFile(path, &file, &f.bytes, &f.problem)) closeFile(file);
    return f;
  }
  ReadableFile file;
  if (!file.open(path, &f.problem)) return f;
  // Clamping to the size keeps the subtractions below from wrapping. The limit applies to what is
  // left to read: from 900 in a 1000-byte file, 100 bytes count against maxBytes.
  const uint64_t from = std::min(how.from, file.size());
  f.resumed = from > 0;
  if (file.size() - from > how.maxBytes) {
    setTooLarge(f, how.maxBytes);
    return f;
  }
  Blake2b b2;
  // A small file's buffer is its size, so that a manifest or a signature
  // does not cost a mebibyte.
  const uint64_t left = file.size() - from;
  // At least one byte, even when nothing is left, and at most kPiece: 2.5 MiB is read as 1, 1 and
  // 0.5 MiB.
  const size_t pieceSize =
      static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(left, 1), kPiece));
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(pieceSize);
  for (uint64_t at = from; at < file.size();) {
    const std::span<uint8_t> piece(
        buffer.get(), static_cast<size_t>(std::min<uint64_t>(pieceSize, file.size() - at)));
    if (!file.read(at, piece, &f.problem)) break;
    at += piece.size();
    f.bytes += piece.size();
    b2.update(piece);
    // With a sink the body stays empty. The progress callback gets the absolute position,
    // including any skipped start, and the whole file's size.
    if (!how.sink) {
      f.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    } else if (!how.sink(piece) || (how.keepGoing && !how.keepGoing(at, file.size()))) {
      f.problem = "the read was stopped";
      break;
    }
  }
  // The digest covers only the bytes read in this call, from the starting offset on, and is left
  // unset after a failed or stopped read.
  if (f.problem.empty()) f.blake2b = b2.finish();
  return f;
}

// The request every fetch of the feed makes.
FetchRequest requestOf(const Feed& feed) {
  FetchRequest r;
  r.timeout = feed.timeout;
  r.caFile = feed.caFile;
  r.session = feed.session;
  r.userAgent = feed.userAgent;
  r.headers = feed.headers;
  r.sha256 = false;
  return r;
}

}  // namespace

bool isUrl(const std::string& root) {
  return isHttpUrl(root);
}

// An empty string means the root is usable; a root that isn't an HTTP URL is not examined here.
std::string feedRootProblem(const std::string& root) {
  UrlParts parts;
  std::string why;
  if (isUrl(root) && !splitUrl(root, &parts, &why)) return why;
  return "";
}

FeedFile readFeedFile(const Feed& feed, const std::string& treePath, const FeedRead& how) {
  if (!isUrl(feed.root)) return readFromDirectory(feed.root, treePath, how);
  FeedFile f;
  UrlParts url;
  if (!splitUrl(feed.root, &url, &f.problem)) return f;
  const std::vector<std::string_view> names = treeComponents(treePath);
  f.where = urlOf(url.shown, names) + url.shownQuery;
  FetchRequest request = requestOf(feed);
  request.maxBytes = how.maxBytes;
  request.totalSeconds = how.totalSeconds;
  request.keepBody = !how.sink;
  request.sink = how.sink;
  request.keepGoing = how.keepGoing;
  request.from = how.from;
  request.restart = how.restart;
  Fetched got = fetch(urlOf(url.base, names) + url.query, request);
  // This relies on the exact wording fetch gives a 404, so the two must change together.
  f.missing = got.problem == "HTTP status 404";
  if (got.tooLarge)
    setTooLarge(f, how.maxBytes);
  else
    f.problem = got.problem;
  // Encoded bytes would not be the published ones. An earlier problem is kept rather than
  // overwritten.
  if (!got.contentEncoding.empty() && got.contentEncoding != "identity" && f.problem.empty())
    f.problem = "served with Content-Encoding: " + got.contentEncoding;
  f.bytes = got.bytes;
  f.resumed = got.resumed;
  f.blake2b = got.blake2b;
  f.body = std::move(got.body);
  return f;
}

FeedFile lookUpFeedFile(const Feed& feed, const std::string& treePath,
                        const std::function<bool(uint64_t, uint64_t)>& keepGoing) {
  if (!isUrl(feed.root)) return readFromDirectory(feed.root, treePath, {}, true);
  FeedFile f;
  UrlParts url;
  if (!splitUrl(feed.root, &url, &f.problem)) return f;
  const std::vector<std::string_view> names = treeComponents(treePath);
  f.where = urlOf(url.shown, names) + url.shownQuery;
  FetchRequest head = requestOf(feed);
  head.headOnly = true;
  head.keepGoing = keepGoing;
  const Fetched got = fetch(urlOf(url.base, names) + url.query, head);
  f.missing = got.problem == "HTTP status 404";
  f.problem = got.problem;
  // A length of -1 cast directly would become 18446744073709551615, so anything not positive is
  // reported as 0.
  f.bytes = got.length > 0 ? static_cast<uint64_t>(got.length) : 0;
  return f;
}

}  // namespace quorvane
