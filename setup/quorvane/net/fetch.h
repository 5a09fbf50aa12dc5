// Fetching a file of a published tree from a web server, as an update
// client would: one GET, redirects followed (a few, to http:// and https://
// alone). fetch_curl.cc does it with libcurl; fetch_none.cc stands in where
// the build has no HTTP client.
//
// Every fetch is bounded, whatever the server does: a body longer than the
// caller expects ends the transfer, a transfer slower than
// kFetchFloorBytesPerSecond for the timeout ends it, and so does the whole
// fetch lasting longer than its caller's bound (fetchBound() by default).
// While it waits, the caller is asked every quarter second whether to go on.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sha256.h"
#include "signature.h"

namespace quorvane {

// Whether this build can fetch at all.
bool canFetch();

// What a request says it accepts.
enum class Accept {
  kIdentity,  // the bytes as they are stored
  kGzip,      // as a client that accepts gzip asks: a gzip answer is decoded
};

// Slower than this for the timeout, a transfer counts as stalled.
inline constexpr uint64_t kFetchFloorBytesPerSecond = 1024;

// The longest a fetch of at most `maxBytes` may take in all, in seconds: a
// timeout to connect and one to stall, and the body at the floor speed.
inline uint64_t fetchBound(uint64_t maxBytes, unsigned timeout) {
  return 2 * uint64_t{timeout} + maxBytes / kFetchFloorBytesPerSecond + 1;
}

// The slowest that a file of known size may arrive on average: it must
// arrive within the timeout and a second for every this many bytes of it.
inline constexpr uint64_t kFetchAverageFloorBytesPerSecond = 16 * 1024;

// The longest a fetch of a file of `bytes`, its size known, may take in all,
// in seconds.
inline uint64_t fetchBoundForSize(uint64_t bytes, unsigned timeout) {
  return uint64_t{timeout} + bytes / kFetchAverageFloorBytesPerSecond + 1;
}

// How often a fetch asks its caller whether to go on, in milliseconds.
inline constexpr unsigned kFetchPollMs = 250;

struct Fetched {
  std::string problem;  // why the transfer failed, or the answer's status when no 200; "" otherwise
  std::string contentEncoding;  // the answer's Content-Encoding, "" when none
  uint64_t bytes = 0;           // of the body (decoded, with Accept::kGzip)
  Sha256Digest digest{};        // of the body (decoded, with Accept::kGzip), where asked
  Blake2bDigest blake2b{};      // of the body, as its signature signs it
  std::string body;             // when asked to keep it
  int64_t length = -1;          // with headOnly: the length the server declares, -1 if none
  bool tooLarge = false;        // the body passed maxBytes
  bool stopped = false;         // the sink or the caller stopped the transfer
  uint64_t total = 0;           // the body's whole size where the server declares it, else 0
  bool resumed = false;         // asked for a range, the server sent that range (206)
  long status = 0;              // of the last answer, 0 when none came
  // The answer's headers that the request named in keepHeaders, by their
  // lower-case names, in the order they came.
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the kept header `lowerName`, or "" when none came.
  std::string header(std::string_view lowerName) const;
};

// What the fetches of one run share: the connection, kept open from one
// fetch to the next while the server allows, and what HTTPS read to check
// servers (the trusted authorities), so that a run of fetches from one
// server connects and reads them once. Used by one thread at a time;
// dropped, it closes what it holds.
struct FetchRequest;
class FetchSession {
 public:
  FetchSession() = default;
  FetchSession(const FetchSession&) = delete;
  FetchSession& operator=(const FetchSession&) = delete;
  ~FetchSession();

 private:
  friend Fetched fetch(const std::string& url, const FetchRequest& request);
  void* client_ = nullptr;  // the HTTP client's handle, made by the first fetch
  void* driver_ = nullptr;  // what drives it and keeps its connections
};

struct FetchRequest {
  Accept accept = Accept::kIdentity;
  uint64_t maxBytes = 0;  // a longer body is a problem
  unsigned timeout = 30;  // seconds, to connect and to stall
  // A PEM file of the certificate authorities that HTTPS trusts, instead of
  // the system's; "" for the system's.
  std::string caFile;
  bool keepBody = false;  // keep the body too (a small file)
  // Where the body goes as it arrives, besides being hashed; false stops
  // the transfer.
  std::function<bool(std::span<const uint8_t> piece)> sink;
  bool headOnly = false;            // ask for the answer's head alone (HEAD): its status and length
  bool sha256 = true;               // hash the body's SHA-256 into `digest` (BLAKE2b-512 always)
  FetchSession* session = nullptr;  // shared with other fetches; none: a connection of its own
  // The longest the whole fetch may take, in seconds; 0: fetchBound().
  uint64_t totalSeconds = 0;
  // Asked at least every kFetchPollMs while the fetch runs, waiting or not;
  // false stops it, as the sink's false does.
  std::function<bool(uint64_t done, uint64_t total)> keepGoing;
  std::string userAgent;             // "" for none
  std::vector<std::string> headers;  // further request headers, "Name: value"
  // Asks for the body from this offset on (a Range request); a server that
  // sends a 206 answer sends that range (`resumed`), one that sends 200 the
  // whole body, which `restart` is told of before its first byte.
  uint64_t from = 0;
  std::function<void()> restart;

  // What a request that is no plain GET adds (the object store's requests):
  // its method ("" for GET, or HEAD with headOnly), a body of `sendBytes`
  // read through `sendAt` (fill all of the span with the bytes at the
  // offset; false with the reason stops the transfer, which libcurl may
  // start again from 0), answers other than 200 taken as they come (their
  // status in `status`, no problem made of it), the answer's headers to
  // keep, and AWS Signature Version 4 ("aws:amz:REGION:SERVICE", with the
  // access key and the secret, which no message ever shows). A signed
  // request follows no redirect.
  std::string method;
  uint64_t sendBytes = 0;
  std::function<bool(uint64_t offset, std::span<uint8_t> out, std::string* why)> sendAt;
  bool anyStatus = false;
  std::vector<std::string> keepHeaders;
  std::string awsSigV4;
  std::string accessKey;
  std::string secretKey;
};

// GETs `url`, hashing its body as it comes. A body of more than `maxBytes`
// ends the transfer and is a problem, as are a stall, a redirect loop, a
// server whose certificate no trusted authority signed, and an answer other
// than 200.
Fetched fetch(const std::string& url, const FetchRequest& request);

// `base` with `names` appended as path segments, each percent-encoded (all
// but letters, digits and "-._~"), so that no name can change what the URL
// addresses.
std::string urlOf(std::string_view base, const std::vector<std::string_view>& names);

// A URL taken apart for fetching files below it: its scheme matched without
// regard to case ("http" or "https"), its query kept to follow each file's
// path (signed URLs, tokens), and a form fit to print, with the user name and
// password and the query's text as "***".
struct UrlParts {
  std::string base;   // up to the path's end, the scheme in lower case
  std::string query;  // "" or "?...": what follows each file's path
  std::string shown;  // `base` fit to print
  std::string shownQuery;
};

// Whether `text` is an http:// or https:// URL, in any case.
bool isHttpUrl(std::string_view text);

// Takes `url` (isHttpUrl()) apart; false with `why` for one that holds a
// fragment ("#..."), which names no file on a server.
bool splitUrl(std::string_view url, UrlParts* parts, std::string* why);

}  // namespace quorvane
