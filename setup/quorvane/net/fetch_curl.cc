// Fetching with libcurl.
#include <curl/curl.h>
#ifdef QUORVANE_CURL_SONAME
#include <dlfcn.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "fetch.h"

namespace quorvane {

namespace {

// The libcurl calls used here.
struct Curl {
  decltype(&curl_easy_init) init;
  decltype(&curl_easy_setopt) setopt;
  decltype(&curl_easy_getinfo) getinfo;
  decltype(&curl_easy_cleanup) cleanup;
  decltype(&curl_easy_reset) reset;
  decltype(&curl_easy_strerror) strerror;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
  decltype(&curl_multi_init) multiInit;
  decltype(&curl_multi_add_handle) multiAdd;
  decltype(&curl_multi_remove_handle) multiRemove;
  decltype(&curl_multi_perform) multiPerform;
  decltype(&curl_multi_poll) multiPoll;
  decltype(&curl_multi_info_read) multiInfoRead;
  decltype(&curl_multi_cleanup) multiCleanup;
};

struct Transfer {
  const Curl* lib;
  CURL* handle;
  const FetchRequest* request;
  Fetched* result;
  Sha256 sha;
  Blake2b blake2b;
  long status = 0;       // of the answer whose head came last
  bool started = false;  // its body has begun
  uint64_t sent = 0;     // of the request's body
  std::string sendProblem;
};

// The request's body, read through the caller's sendAt.
size_t giveBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const FetchRequest& r = *t->request;
  const uint64_t n = std::min<uint64_t>(size * count, r.sendBytes - t->sent);
  if (n == 0) return 0;
  if (!r.sendAt(t->sent, {reinterpret_cast<uint8_t*>(data), static_cast<size_t>(n)},
                &t->sendProblem))
    return CURL_READFUNC_ABORT;
  t->sent += n;
  return static_cast<size_t>(n);
}

// libcurl starts the body again (a connection that closed as it was reused).
int seekBody(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->request->sendBytes)
    return CURL_SEEKFUNC_CANTSEEK;
  t->sent = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Once an answer's body begins: its whole size, whether it is the range
// asked for, and a restart where the server sends the whole body instead.
void startBody(Transfer* t) {
  t->started = true;
  curl_off_t length = -1;
  if (t->lib->getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
    length = -1;
  const FetchRequest& r = *t->request;
  t->result->resumed = r.from > 0 && t->status == 206;
  if (length >= 0)
    t->result->total = static_cast<uint64_t>(length) + (t->result->resumed ? r.from : 0);
  if (r.from > 0 && t->status == 200 && r.restart) r.restart();
}

size_t takeBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const FetchRequest& r = *t->request;
  if (!t->started) startBody(t);
  const size_t n = size * count;
  // An answer taken whatever its status keeps the start of a failure's
  // text, which names the failure, and gives the caller none of it.
  if (r.anyStatus && t->status != 200 && t->status != 206) {
    constexpr size_t kKept = 64 << 10;
    std::string& body = t->result->body;
    if (body.size() < kKept) body.append(data, std::min(n, kKept - body.size()));
    return n;
  }
  if (t->result->bytes + n > r.maxBytes) {
    t->result->tooLarge = true;
    return 0;  // ends the transfer
  }
  const std::span<const uint8_t> piece(reinterpret_cast<const uint8_t*>(data), n);
  if (r.sink && !r.sink(piece)) {
    t->result->stopped = true;
    return 0;
  }
  if (r.sha256) t->sha.update(piece);
  t->blake2b.update(piece);
  if (r.keepBody) t->result->body.append(data, n);
  t->result->bytes += n;
  return n;
}

// The lower-case name of a header line, and its value, trimmed.
bool headerField(std::string_view line, std::string_view lowerName, std::string_view* value) {
  if (line.size() <= lowerName.size()) return false;
  for (size_t i = 0; i < lowerName.size(); ++i) {
    const char c = line[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lowerName[i]) return false;
  }
  std::string_view v = line.substr(lowerName.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
    v.remove_suffix(1);
  *value = v;
  return true;
}

size_t takeHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Each answer of a redirect chain starts anew.
  if (line.starts_with("HTTP/")) {
    t->result->contentEncoding.clear();
    t->result->headers.clear();
    const size_t blank = line.find(' ');
    t->status = blank != std::string_view::npos
                    ? std::atol(std::string(line.substr(blank + 1, 3)).c_str())
                    : 0;
  }
  std::string_view value;
  if (headerField(line, "content-encoding:", &value)) t->result->contentEncoding = value;
  for (const std::string& name : t->request->keepHeaders)
    if (headerField(line, name + ":", &value)) t->result->headers.emplace_back(name, value);
  return size * count;
}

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
    find(l.calls.getinfo, "curl_easy_getinfo");
    find(l.calls.cleanup, "curl_easy_cleanup");
    find(l.calls.reset, "curl_easy_reset");
    find(l.calls.strerror, "curl_easy_strerror");
    find(l.calls.slistAppend, "curl_slist_append");
    find(l.calls.slistFreeAll, "curl_slist_free_all");
    find(l.calls.multiInit, "curl_multi_init");
    find(l.calls.multiAdd, "curl_multi_add_handle");
    find(l.calls.multiRemove, "curl_multi_remove_handle");
    find(l.calls.multiPerform, "curl_multi_perform");
    find(l.calls.multiPoll, "curl_multi_poll");
    find(l.calls.multiInfoRead, "curl_multi_info_read");
    find(l.calls.multiCleanup, "curl_multi_cleanup");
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
    return Curl{&curl_easy_init,        &curl_easy_setopt,         &curl_easy_getinfo,
                &curl_easy_cleanup,     &curl_easy_reset,          &curl_easy_strerror,
                &curl_slist_append,     &curl_slist_free_all,      &curl_multi_init,
                &curl_multi_add_handle, &curl_multi_remove_handle, &curl_multi_perform,
                &curl_multi_poll,       &curl_multi_info_read,     &curl_multi_cleanup};
  }();
  return &linked;
#endif
}

// Runs the transfer on `c` through `multi`, asking the caller every
// kFetchPollMs whether to go on; libcurl's result, or CURLE_ABORTED_BY_CALLBACK
// when the caller said no.
CURLcode drive(const Curl* lib, CURLM* multi, CURL* c, const FetchRequest& request,
               const Fetched& result) {
  if (lib->multiAdd(multi, c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (lib->multiPerform(multi, &running) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    int left = 0;
    if (const CURLMsg* m = lib->multiInfoRead(multi, &left);
        m != nullptr && m->msg == CURLMSG_DONE) {
      rc = m->data.result;
      break;
    }
    if (running == 0) break;
    if (request.keepGoing && !request.keepGoing(result.bytes + request.from, result.total)) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    lib->multiPoll(multi, nullptr, 0, static_cast<int>(kFetchPollMs), nullptr);
  }
  lib->multiRemove(multi, c);
  return rc;
}

// The request's headers: "identity" asked for unless gzip is, and the
// caller's own.
curl_slist* requestHeaders(const Curl* lib, const FetchRequest& request) {
  curl_slist* list = nullptr;
  auto add = [&](const char* line) {
    curl_slist* longer = lib->slistAppend(list, line);
    if (longer == nullptr) {
      if (list != nullptr) lib->slistFreeAll(list);
      return false;
    }
    list = longer;
    return true;
  };
  if (request.accept != Accept::kGzip && !add("Accept-Encoding: identity")) return nullptr;
  if (request.from > 0 && !add(("Range: bytes=" + std::to_string(request.from) + "-").c_str()))
    return nullptr;
  for (const std::string& h : request.headers)
    if (!add(h.c_str())) return nullptr;
  if (list == nullptr) add("Accept:");  // an empty list can't be told from no memory
  return list;
}

}  // namespace

FetchSession::~FetchSession() {
  std::string why;
  const Curl* lib = client_ != nullptr || driver_ != nullptr ? curl(&why) : nullptr;
  if (lib == nullptr) return;
  if (client_ != nullptr) lib->cleanup(static_cast<CURL*>(client_));
  if (driver_ != nullptr) lib->multiCleanup(static_cast<CURLM*>(driver_));
}

bool canFetch() {
  return true;
}

namespace {

// The longest the fetch may take in all, in seconds.
uint64_t boundOf(const FetchRequest& request) {
  return request.totalSeconds > 0 ? request.totalSeconds
                                  : fetchBound(request.maxBytes, request.timeout);
}

// What a request that is no plain GET sets: its method, its body, its
// signature.
void setRequestOptions(const Curl* lib, CURL* c, const FetchRequest& request, Transfer* t) {
  if (request.sendAt) {
    lib->setopt(c, CURLOPT_UPLOAD, 1L);
    lib->setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.sendBytes));
    lib->setopt(c, CURLOPT_READFUNCTION, giveBody);
    lib->setopt(c, CURLOPT_READDATA, t);
    lib->setopt(c, CURLOPT_SEEKFUNCTION, seekBody);
    lib->setopt(c, CURLOPT_SEEKDATA, t);
  }
  if (!request.method.empty()) lib->setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.awsSigV4.empty()) {
    lib->setopt(c, CURLOPT_AWS_SIGV4, request.awsSigV4.c_str());
    lib->setopt(c, CURLOPT_USERNAME, request.accessKey.c_str());
    lib->setopt(c, CURLOPT_PASSWORD, request.secretKey.c_str());
  }
}

// The transfer's options, set anew on `c` for each fetch.
void setOptions(const Curl* lib, CURL* c, const std::string& url, const FetchRequest& request,
                curl_slist* headers, char* detail, Transfer* t) {
  lib->setopt(c, CURLOPT_URL, url.c_str());
  if (request.accept == Accept::kGzip)
    lib->setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");  // asks, and decodes the answer
  lib->setopt(c, CURLOPT_HTTPHEADER, headers);
  if (!request.userAgent.empty()) lib->setopt(c, CURLOPT_USERAGENT, request.userAgent.c_str());
  // A signed request is for the server it names alone.
  lib->setopt(c, CURLOPT_FOLLOWLOCATION, request.awsSigV4.empty() ? 1L : 0L);
  lib->setopt(c, CURLOPT_MAXREDIRS, 10L);
  setRequestOptions(lib, c, request, t);
  lib->setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib->setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl's own account of a failure, more telling than its code's text.
  lib->setopt(c, CURLOPT_ERRORBUFFER, detail);
  lib->setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!request.caFile.empty()) lib->setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
  lib->setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.timeout));
  lib->setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(kFetchFloorBytesPerSecond));
  lib->setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.timeout));
  lib->setopt(c, CURLOPT_TIMEOUT,
              static_cast<long>(std::min<uint64_t>(boundOf(request), LONG_MAX)));
  if (request.headOnly) lib->setopt(c, CURLOPT_NOBODY, 1L);
  lib->setopt(c, CURLOPT_WRITEFUNCTION, takeBody);
  lib->setopt(c, CURLOPT_WRITEDATA, t);
  lib->setopt(c, CURLOPT_HEADERFUNCTION, takeHeader);
  lib->setopt(c, CURLOPT_HEADERDATA, t);
}

// Why the transfer that ended with `rc` failed, if it did, in `result`.
void judge(const Curl* lib, CURL* c, const FetchRequest& request, const Transfer& t, CURLcode rc,
           const char* detail, Fetched* result) {
  lib->getinfo(c, CURLINFO_RESPONSE_CODE, &result->status);
  if (!t.sendProblem.empty()) {
    result->problem = t.sendProblem;
  } else if (result->stopped || rc == CURLE_ABORTED_BY_CALLBACK) {
    result->stopped = true;
    result->problem = "the transfer was stopped";
  } else if (result->tooLarge) {
    result->problem = "served more than the " + std::to_string(request.maxBytes) + " bytes on disk";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    result->problem = "timed out: slower than " + std::to_string(kFetchFloorBytesPerSecond) +
                      " bytes a second for " + std::to_string(request.timeout) +
                      " seconds, or longer than " + std::to_string(boundOf(request)) +
                      " seconds in all";
  } else if (rc != CURLE_OK) {
    result->problem = detail[0] != '\0' ? detail : lib->strerror(rc);
  } else {
    const long status = result->status;
    if (status != 200 && !(status == 206 && result->resumed) && !request.anyStatus)
      result->problem = "HTTP status " + std::to_string(status);
    curl_off_t length = -1;
    if (request.headOnly &&
        lib->getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
      result->length = length;
  }
}

}  // namespace

Fetched fetch(const std::string& url, const FetchRequest& request) {
  Fetched result;
  const Curl* lib = curl(&result.problem);
  if (lib == nullptr) return result;
  const auto cleanup = [lib](CURL* c) { lib->cleanup(c); };
  const auto cleanupMulti = [lib](CURLM* m) { lib->multiCleanup(m); };
  const auto freeList = [lib](curl_slist* l) { lib->slistFreeAll(l); };
  // A session's handles keep its connections and what it loaded for HTTPS;
  // the options are set anew for each fetch.
  std::unique_ptr<CURL, decltype(cleanup)> own(nullptr, cleanup);
  std::unique_ptr<CURLM, decltype(cleanupMulti)> ownMulti(nullptr, cleanupMulti);
  CURL* c = nullptr;
  CURLM* multi = nullptr;
  if (request.session != nullptr) {
    void*& shared = request.session->client_;
    if (shared == nullptr)
      shared = lib->init();
    else
      lib->reset(static_cast<CURL*>(shared));
    if (request.session->driver_ == nullptr) request.session->driver_ = lib->multiInit();
    c = static_cast<CURL*>(shared);
    multi = static_cast<CURLM*>(request.session->driver_);
  } else {
    own.reset(lib->init());
    ownMulti.reset(lib->multiInit());
    c = own.get();
    multi = ownMulti.get();
  }
  std::unique_ptr<curl_slist, decltype(freeList)> headers(requestHeaders(lib, request), freeList);
  if (c == nullptr || multi == nullptr || !headers) {
    result.problem = "out of memory";
    return result;
  }
  Transfer t{lib, c, &request, &result, {}, {}, 0, false, 0, {}};
  char detail[CURL_ERROR_SIZE] = "";
  setOptions(lib, c, url, request, headers.get(), detail, &t);
  const CURLcode rc = drive(lib, multi, c, request, result);
  std::string err;
  if (request.sha256) t.sha.finish(&result.digest, &err);
  result.blake2b = t.blake2b.finish();
  judge(lib, c, request, t, rc, detail, &result);
  return result;
}

}  // namespace quorvane
