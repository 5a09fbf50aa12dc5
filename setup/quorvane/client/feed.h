// A published tree as a client reads it: from a web server (http:// or
// https://, fetched as the checker fetches) or from a local directory (a
// mounted share). Every file is read within a bound, hashed as it comes (its
// BLAKE2b-512, which its signature signs), and either kept (a manifest, a
// signature) or handed on as it arrives (a patch, an image).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "fetch.h"
#include "signature.h"

namespace quorvane {

struct Feed {
  std::string root;  // a URL or a directory
  unsigned timeout = 30;
  std::string caFile;               // the authorities HTTPS trusts; "" for the system's
  FetchSession* session = nullptr;  // the fetches' shared connection, where there is one
};

// Whether `root` names a web server rather than a directory.
bool isUrl(const std::string& root);

struct FeedFile {
  std::string where;      // the URL or path it was read from
  std::string problem;    // "" when it was read whole
  bool missing = false;   // not there (a 404, no such file)
  bool tooLarge = false;  // longer than the reader's bound: refused, not unreachable
  uint64_t bytes = 0;
  Blake2bDigest blake2b{};
  std::string body;  // when kept
};

// Whether the file at `treePath` is there, and its size, without reading
// it: in `bytes` (0 where a server declares none), with `problem` and
// `missing` as readFeedFile() sets them.
FeedFile lookUpFeedFile(const Feed& feed, const std::string& treePath);

// Reads the file at `treePath` ('/'-separated) below the feed's root, at
// most `maxBytes` of it: kept in `body` without a `sink`, handed to `sink`
// as it arrives otherwise (false from it stops the read).
FeedFile readFeedFile(const Feed& feed, const std::string& treePath, uint64_t maxBytes,
                      const std::function<bool(std::span<const uint8_t>)>& sink = {});

}  // namespace quorvane
