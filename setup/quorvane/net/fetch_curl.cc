// Fetching with libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

#include "fetch.h"

namespace quorvane {

namespace {

// The state both callbacks share with fetch(), reached through libcurl's user pointer. It owns
// neither the result nor the sink: both must outlive the transfer, and the sink pointer must be
// set even when the function it points to is empty.
struct Transfer {
  Fetched* result;
  Sha256 sha;
  Blake2b blake2b;
  uint64_t maxBytes;
  bool keepBody = false;
  const std::function<bool(std::span<const uint8_t>)>* sink = nullptr;
};

// Returning anything but `n` makes libcurl abort with a write error, so a flag set first records
// why. The limit is inclusive: with maxBytes 100 and 90 bytes taken, a piece of 10 passes, while
// one of 16 would make 106 and is refused whole.
size_t takeBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->result->bytes + n > t->maxBytes) {
    t->result->tooLarge = true;
    return 0;  // ends the transfer
  }
  const std::span<const uint8_t> piece(reinterpret_cast<const uint8_t*>(data), n);
  if (*t->sink && !(*t->sink)(piece)) {
    t->result->stopped = true;
    return 0;
  }
  // Reached only once the sink has accepted the piece, so the digests, the kept body and the byte
  // count all cover the same bytes.
  t->sha.update(piece);
  t->blake2b.update(piece);
  if (t->keepBody) t->result->body.append(data, n);
  t->result->bytes += n;
  return n;
}
// Gets one header line at a time, not null-terminated and with its line end. The name is matched
// in any case and the value trimmed: "Content-Encoding: gzip\r\n" leaves "gzip".
size_t takeHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Each answer of a redirect chain starts anew.
  if (line.starts_with("HTTP/")) t->result->contentEncoding.clear();
  constexpr std::string_view kName = "content-encoding:";
  if (line.size() > kName.size()) {
    std::string head(line.substr(0, kName.size()));
    for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (head == kName) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() &&
             (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      t->result->contentEncoding = value;
    }
  }
  return size * count;
}

struct Cleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct FreeList {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool canFetch() {
  return true;
}

Fetched fetch(const std::string& url, const FetchRequest& request) {
  const uint64_t maxBytes = request.maxBytes;
  const unsigned timeout = request.timeout;
  static std::once_flag once;
  // Global setup must run once before any handle is made, even when several threads fetch at the
  // same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Fetched result;
  Transfer t{&result, {}, {}, maxBytes, request.keepBody, &request.sink};
  std::unique_ptr<CURL, Cleanup> curl(curl_easy_init());
  // libcurl keeps only a pointer to this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, FreeList> headers(
      curl_slist_append(nullptr, "Accept-Encoding: identity"));
  if (!curl || !headers) {
    result.problem = "out of memory";
    return result;
  }
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // With gzip, takeBody gets decoded bytes, so the limit, the digests and the sink all apply to
  // the unpacked content.
  if (request.accept == Accept::kGzip)
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");  // asks, and decodes the answer
  else
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl's own account of a failure, more telling than its code's text.
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!request.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(kFetchFloorBytesPerSecond));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout));
  const uint64_t bound = fetchBound(maxBytes, timeout);
  // Capped because `long` has only 32 bits on some platforms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(std::min<uint64_t>(bound, LONG_MAX)));
  if (request.headOnly) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, takeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, takeHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  std::string err;
  // Finished before the outcome is looked at, so failed transfers also carry digests, of the bytes
  // taken until then.
  t.sha.finish(&result.digest, &err);
  result.blake2b = t.blake2b.finish();
  // The callbacks' own refusals come before `rc`, which would show them only as a write error.
  if (result.stopped) {
    result.problem = "the transfer was stopped";
    return result;
  }
  if (result.tooLarge) {
    result.problem = "served more than the " + std::to_string(maxBytes) + " bytes on disk";
    return result;
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    result.problem = "timed out: slower than " + std::to_string(kFetchFloorBytesPerSecond) +
                     " bytes a second for " + std::to_string(timeout) +
                     " seconds, or longer than " + std::to_string(bound) + " seconds in all";
    return result;
  }
  if (rc != CURLE_OK) {
    result.problem = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
    return result;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error status isn't a failure to libcurl here: a 404 page's body has already gone
  // through the sink and the digests by now.
  if (status != 200) result.problem = "HTTP status " + std::to_string(status);
  // libcurl also reports -1 when the server gave no length.
  curl_off_t length = -1;
  if (request.headOnly &&
      curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
    result.length = length;
  return result;
}

}  // namespace quorvane
