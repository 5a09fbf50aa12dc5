// An S3-compatible bucket, spoken to with path-style requests signed with
// AWS Signature Version 4 (libcurl signs; the payload's SHA-256 goes in
// x-amz-content-sha256, and the query is written in the signature's order
// and encoding, as libcurl signs it as it stands). Anonymous where the
// settings hold no key.
//
// Every request is retried where the failure may pass (no answer, a reset
// connection, 500, 502, 503, 504, 429), after a pause that doubles, up to
// kStoreAttempts in all. Keys are below the address's prefix: the calls take
// and give them without it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fetch.h"
#include "sha256.h"
#include "store_settings.h"

namespace quorvane {

inline constexpr unsigned kStoreAttempts = 5;
// An object larger than this goes up in parts, several at a time (and so
// always one larger than S3's 5 GiB limit for a single PUT).
inline constexpr uint64_t kMultipartFrom = uint64_t{64} << 20;
inline constexpr uint64_t kMinPartBytes = uint64_t{16} << 20;
inline constexpr uint64_t kMaxParts = 10000;

// A bucket, and the connection its requests share. One thread at a time.
struct Bucket {
  StoreSettings settings;
  StoreAddress address;
  FetchSession session;
  // The service compares If-Match with the tag without its quotes (found
  // once, then asked so from the start).
  bool bareIfMatch = false;
};

// An entry of a listing.
struct StoredObject {
  std::string key;  // below the prefix
  uint64_t size = 0;
  std::string etag;  // as listed, without its quotes
};

// What a HEAD tells of an object.
struct ObjectHead {
  bool exists = false;
  uint64_t size = 0;
  std::string etag;    // without its quotes
  std::string sha256;  // the x-amz-meta-sha256 it was stored with, "" if none
  std::string cacheControl;
  std::string contentType;
  std::string contentEncoding;
};

// `address` shown, as messages name it.
std::string storeUrl(const StoreAddress& address, std::string_view key = "");

// Every object below the prefix, in key order, a page after another. False
// with `why` when the bucket can't be listed.
bool listObjects(Bucket& bucket, std::vector<StoredObject>* objects, std::string* why);

// What the bucket holds at `key`; false with `why` when it can't tell.
bool headObject(Bucket& bucket, const std::string& key, ObjectHead* head, std::string* why);

// GETs `key`, as fetch() fetches (`request` bounds it and takes its body);
// the answer's ETag in `etag`. A missing object is the problem "missing".
Fetched getObject(Bucket& bucket, const std::string& key, FetchRequest request,
                  std::string* etag = nullptr);

// An object to store: its bytes read at any offset, its SHA-256 (signed as
// the payload's and kept as x-amz-meta-sha256), the headers it is served
// with, and when to store it.
struct Upload {
  std::string key;
  uint64_t size = 0;
  std::function<bool(uint64_t offset, std::span<uint8_t> out, std::string* why)> readAt;
  Sha256Digest sha256{};
  std::string contentType;
  std::string cacheControl;
  enum class When {
    kAbsent,   // only where no object is (If-None-Match: *)
    kMatches,  // only over the object whose ETag is `etag` (If-Match)
  } when = When::kAbsent;
  std::string etag;
  // Told of each piece read to be sent (a piece sent again is told again),
  // from the threads that send the parts.
  std::function<void(uint64_t bytes)> progress;
  unsigned jobs = 1;  // parts sent at once, each on a connection of its own
};

enum class PutOutcome {
  kStored,
  kConditionFailed,  // the object is not as `when` asked: nothing was stored
  kFailed,
};

// Stores `upload`, in parts above kMultipartFrom. An object that went up in
// parts was checked absent just before it was completed, and S3's services
// that honour If-None-Match on completion refuse it there too.
PutOutcome putObject(Bucket& bucket, const Upload& upload, std::string* why);

// The query of a request: the parameters sorted by name and each name and
// value percent-encoded as Signature Version 4 signs them ("?a=1&b=x%2Fy").
std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> params);

// The list of a ListObjectsV2 answer, read from its XML: the entries, and
// the token of the next page ("" when it is the last). False with `why` for
// a text that is no such answer.
bool parseListing(std::string_view xml, std::vector<StoredObject>* objects, std::string* next,
                  std::string* why);

// The text of the first element `tag` in `xml`, its entities decoded; none
// when there is no such element.
std::optional<std::string> xmlValue(std::string_view xml, std::string_view tag);

}  // namespace quorvane
