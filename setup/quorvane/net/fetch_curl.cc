// Fetching with libcurl.
#include <curl/curl.h>
#ifdef QUORVANE_CURL_SONAME
#include <dlfcn.h>
#endif

#include <algorithm>
#include <climits>
#include <memory>
#include <type_traits>

#include "fetch.h"

namespace quorvane {

namespace {

struct Transfer {
  Fetched* result;
  Sha256 sha;
  Blake2b blake2b;
  uint64_t maxBytes;
  bool keepBody = false;
  const std::function<bool(std::span<const uint8_t>)>* sink = nullptr;
  bool sha256 = true;
};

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
  if (t->sha256) t->sha.update(piece);
  t->blake2b.update(piece);
  if (t->keepBody) t->result->body.append(data, n);
  t->result->bytes += n;
  return n;
}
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

// The libcurl calls used here.
struct Curl {
  decltype(&curl_easy_init) init;
  decltype(&curl_easy_setopt) setopt;
  decltype(&curl_easy_perform) perform;
  decltype(&curl_easy_getinfo) getinfo;
  decltype(&curl_easy_cleanup) cleanup;
  decltype(&curl_easy_reset) reset;
  decltype(&curl_easy_strerror) strerror;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
};

// libcurl, set up once, or null with `why`. Where QUORVANE_CURL_SONAME names
// the shared library, it is loaded the first time a URL is fetched: libcurl
// and what it pulls in (TLS, HTTP/2, IDN, LDAP, Kerberos) take milliseconds
// and megabytes to load, which a feed in a directory never needs. The
// static executables link it in.
const Curl* curl(std::string* why) {
#ifdef QUORVANE_CURL_SONAME
  struct Loaded {
    Curl calls{};
    std::string problem;
  };
  static const Loaded loaded = [] {
    Loaded l;
    void* lib = dlopen(QUORVANE_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);  // held for the process
    if (lib == nullptr) {
      const char* e = dlerror();
      l.problem = std::string("fetching over HTTP(S) needs libcurl: ") +
                  (e != nullptr ? e : "can't load " QUORVANE_CURL_SONAME);
      return l;
    }
    auto find = [&](auto& call, const char* name) {
      call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(dlsym(lib, name));
      if (call == nullptr && l.problem.empty())
        l.problem = std::string("fetching over HTTP(S): " QUORVANE_CURL_SONAME " has no ") + name;
    };
    decltype(&curl_global_init) globalInit = nullptr;
    find(globalInit, "curl_global_init");
    find(l.calls.init, "curl_easy_init");
    find(l.calls.setopt, "curl_easy_setopt");
    find(l.calls.perform, "curl_easy_perform");
    find(l.calls.getinfo, "curl_easy_getinfo");
    find(l.calls.cleanup, "curl_easy_cleanup");
    find(l.calls.reset, "curl_easy_reset");
    find(l.calls.strerror, "curl_easy_strerror");
    find(l.calls.slistAppend, "curl_slist_append");
    find(l.calls.slistFreeAll, "curl_slist_free_all");
    if (l.problem.empty()) globalInit(CURL_GLOBAL_DEFAULT);
    return l;
  }();
  if (!loaded.problem.empty()) {
    *why = loaded.problem;
    return nullptr;
  }
  return &loaded.calls;
#else
  (void)why;
  static const Curl linked = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return Curl{&curl_easy_init,     &curl_easy_setopt,  &curl_easy_perform,
                &curl_easy_getinfo,  &curl_easy_cleanup, &curl_easy_reset,
                &curl_easy_strerror, &curl_slist_append, &curl_slist_free_all};
  }();
  return &linked;
#endif
}

}  // namespace

FetchSession::~FetchSession() {
  std::string why;
  if (client_ != nullptr)
    if (const Curl* lib = curl(&why)) lib->cleanup(static_cast<CURL*>(client_));
}

bool canFetch() {
  return true;
}

Fetched fetch(const std::string& url, const FetchRequest& request) {
  const uint64_t maxBytes = request.maxBytes;
  const unsigned timeout = request.timeout;
  Fetched result;
  const Curl* lib = curl(&result.problem);
  if (lib == nullptr) return result;
  Transfer t{&result, {}, {}, maxBytes, request.keepBody, &request.sink, request.sha256};
  const auto cleanup = [lib](CURL* c) { lib->cleanup(c); };
  const auto freeList = [lib](curl_slist* l) { lib->slistFreeAll(l); };
  // A session's handle keeps its connection and what it loaded for HTTPS;
  // its options are set anew for each fetch.
  std::unique_ptr<CURL, decltype(cleanup)> own(nullptr, cleanup);
  CURL* c = nullptr;
  if (request.session != nullptr) {
    void*& shared = request.session->client_;
    if (shared == nullptr)
      shared = lib->init();
    else
      lib->reset(static_cast<CURL*>(shared));
    c = static_cast<CURL*>(shared);
  } else {
    own.reset(lib->init());
    c = own.get();
  }
  std::unique_ptr<curl_slist, decltype(freeList)> headers(
      lib->slistAppend(nullptr, "Accept-Encoding: identity"), freeList);
  if (c == nullptr || !headers) {
    result.problem = "out of memory";
    return result;
  }
  lib->setopt(c, CURLOPT_URL, url.c_str());
  if (request.accept == Accept::kGzip)
    lib->setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");  // asks, and decodes the answer
  else
    lib->setopt(c, CURLOPT_HTTPHEADER, headers.get());
  lib->setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib->setopt(c, CURLOPT_MAXREDIRS, 10L);
  lib->setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib->setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl's own account of a failure, more telling than its code's text.
  char detail[CURL_ERROR_SIZE] = "";
  lib->setopt(c, CURLOPT_ERRORBUFFER, detail);
  lib->setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!request.caFile.empty()) lib->setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
  lib->setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout));
  lib->setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(kFetchFloorBytesPerSecond));
  lib->setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout));
  const uint64_t bound = fetchBound(maxBytes, timeout);
  lib->setopt(c, CURLOPT_TIMEOUT, static_cast<long>(std::min<uint64_t>(bound, LONG_MAX)));
  if (request.headOnly) lib->setopt(c, CURLOPT_NOBODY, 1L);
  lib->setopt(c, CURLOPT_WRITEFUNCTION, takeBody);
  lib->setopt(c, CURLOPT_WRITEDATA, &t);
  lib->setopt(c, CURLOPT_HEADERFUNCTION, takeHeader);
  lib->setopt(c, CURLOPT_HEADERDATA, &t);
  const CURLcode rc = lib->perform(c);
  std::string err;
  if (t.sha256) t.sha.finish(&result.digest, &err);
  result.blake2b = t.blake2b.finish();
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
    result.problem = detail[0] != '\0' ? detail : lib->strerror(rc);
    return result;
  }
  long status = 0;
  lib->getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) result.problem = "HTTP status " + std::to_string(status);
  curl_off_t length = -1;
  if (request.headOnly && lib->getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
    result.length = length;
  return result;
}

}  // namespace quorvane
