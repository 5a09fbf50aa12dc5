// A published tree as a client reads it: from a web server (http:// or
// https://, in any case, fetched as the checker fetches) or from a local
// directory (a path, or a file:// URL: a mounted share). Every file is read
// within a bound, hashed as it comes (its BLAKE2b-512, which its signature
// signs), and either kept (a manifest, a signature) or handed on as it
// arrives (a patch, an image).
//
// A feed URL's query follows each file's path (signed URLs and tokens
// work); what is printed of it shows neither its user name and password nor
// its query's text.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "fetch.h"
#include "signature.h"

namespace quorvane {

struct Feed {
  std::string root;  // a URL or a directory
  unsigned timeout = 30;
  std::string caFile;                // the authorities HTTPS trusts; "" for the system's
  FetchSession* session = nullptr;   // the fetches' shared connection, where there is one
  std::string userAgent;             // of every request; "" for none
  std::vector<std::string> headers;  // further request headers ("Name: value"), never printed
};

// Whether `root` names a web server rather than a directory.
bool isUrl(const std::string& root);

// Why the feed's root can't be read from ("" when it can): a URL with a
// fragment.
std::string feedRootProblem(const std::string& root);

struct FeedFile {
  std::string where;      // the URL (fit to print) or path it was read from
  std::string problem;    // "" when it was read whole
  bool missing = false;   // not there (a 404, no such file)
  bool tooLarge = false;  // longer than the reader's bound: refused, not unreachable
  uint64_t bytes = 0;     // read by this call (from `from` on)
  bool resumed = false;   // read from `from` on, as asked
  Blake2bDigest blake2b{};
  std::string body;  // when kept
};

// How a file is read.
struct FeedRead {
  uint64_t maxBytes = 0;      // a longer file is refused
  uint64_t totalSeconds = 0;  // the longest a fetch may take in all; 0: fetchBound()
  // Where the bytes go as they arrive (false stops the read); none: kept in
  // `body`.
  std::function<bool(std::span<const uint8_t>)> sink;
  // Asked at least every quarter second, waiting or not; false stops it.
  std::function<bool(uint64_t done, uint64_t total)> keepGoing;
  // Read from this offset on where the feed can (a server that honours
  // ranges, a directory); where it sends the whole file instead, `restart`
  // is told before its first byte.
  uint64_t from = 0;
  std::function<void()> restart;
};

// Whether the file at `treePath` is there, and its size, without reading
// it: in `bytes` (0 where a server declares none), with `problem` and
// `missing` as readFeedFile() sets them.
FeedFile lookUpFeedFile(const Feed& feed, const std::string& treePath,
                        const std::function<bool(uint64_t, uint64_t)>& keepGoing = {});

// Reads the file at `treePath` ('/'-separated) below the feed's root.
FeedFile readFeedFile(const Feed& feed, const std::string& treePath, const FeedRead& how);

}  // namespace quorvane
