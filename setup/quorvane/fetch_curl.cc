// Fetching with libcurl.
#include <curl/curl.h>

#include <mutex>

#include "fetch.h"

namespace quorvane {

namespace {

// Runs one GET through libcurl and reports it as a Fetched. fetch sets up the handle and blocks in
// curl_easy_perform, which calls takeHeader and takeBody; both reach the result through the
// Transfer given as their user pointer, so the two must outlive the transfer. The body is hashed
// and counted as it arrives, and kept only on request.
struct Transfer {
  Fetched* result;
  Sha256 sha;
  bool keepBody;
  uint64_t maxBody;
  bool tooLarge = false;
};

size_t takeBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->sha.update({reinterpret_cast<const uint8_t*>(data), n});
  t->result->bytes += n;
  if (t->keepBody) {
    // Tested before appending, so body never exceeds maxBody: with a limit of 10, pieces of 6 and
    // 5 bytes leave bytes at 11 and body with the first 6. Without keepBody no limit applies.
    if (t->result->bytes > t->maxBody) {
      t->tooLarge = true;
      return 0;  // ends the transfer
    }
    t->result->body.append(data, n);
  }
  return n;
}

size_t takeHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Each answer of a redirect chain starts anew.
  if (line.starts_with("HTTP/")) t->result->contentEncoding.clear();
  constexpr std::string_view kName = "content-encoding:";
  if (line.size() > kName.size()) {
    // Header names are case-insensitive, so a lower-cased copy is compared.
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

Fetched fetch(const std::string& url, bool keepBody, uint64_t maxBody, unsigned timeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Fetched result;
  Transfer t{&result, {}, keepBody, maxBody};
  std::unique_ptr<CURL, Cleanup> curl(curl_easy_init());
  // libcurl does not copy the list, so it has to live until the transfer is done.
  std::unique_ptr<curl_slist, FreeList> headers(
      curl_slist_append(nullptr, "Accept-Encoding: identity"));
  if (!curl || !headers) {
    result.problem = "out of memory";
    return result;
  }
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so an answer cannot lead to file: or another
  // protocol.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, takeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, takeHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  std::string err;
  t.sha.finish(&result.digest, &err);
  // Looked at before rc: the 0 that takeBody returns makes libcurl report a write error, which
  // would hide the real reason.
  if (t.tooLarge) {
    result.problem = "larger than " + std::to_string(maxBody) + " bytes";
    return result;
  }
  if (rc != CURLE_OK) {
    result.problem = curl_easy_strerror(rc);
    return result;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Without CURLOPT_FAILONERROR a 404 still yields CURLE_OK, so the status is checked here.
  if (status != 200) result.problem = "HTTP status " + std::to_string(status);
  return result;
}

// Trailing slashes of base are dropped, as each name brings its own: "x//" with "v1" and "a/b"
// gives x/v1/a%2Fb.
std::string urlOf(std::string_view base, const std::vector<std::string_view>& names) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  for (std::string_view name : names) {
    // libcurl ignores the handle here.
    char* escaped = curl_easy_escape(nullptr, name.data(), static_cast<int>(name.size()));
    url += '/';
    if (escaped != nullptr) url += escaped;
    curl_free(escaped);
  }
  return url;
}

}  // namespace quorvane
