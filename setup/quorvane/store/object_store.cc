/*
 * Speaks S3's REST protocol for one bucket: lists, looks up, fetches and conditionally stores
 * objects. Each call builds a request with requestFor, sends it through the retry loop in send,
 * and turns the answer into a result or a message from answerProblem. Small uploads go up as one
 * PUT. Larger ones are created, sent part by part from several threads, and completed, and an
 * upload left uncompleted is aborted on the way out. A store whose answer was lost is settled by
 * looking the object up and comparing its size and recorded SHA-256.
 */
#include "object_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "hex.h"
#include "paths.h"
#include "utf8.h"
#include "workers.h"

namespace quorvane {

namespace {

// Larger than any page of a listing or any answer about a request.
constexpr uint64_t kMaxAnswerBytes = uint64_t{16} << 20;
// The default payload hash of requestFor, for GET, HEAD and DELETE: a signed request declares a
// payload hash even when it carries no body.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The text goes to urlOf as a single segment, so a slash inside it is encoded too: "a/b" gives
// "a%2Fb", as a query value needs.
std::string percentEncoded(std::string_view text) {
  std::string out = urlOf("", {text});
  return out.substr(1);  // urlOf puts a slash before each segment
}

// The URL of `key` below the prefix, with `query` ("" or "?...").
std::string objectUrl(const Bucket& b, std::string_view key, const std::string& query = "") {
  std::vector<std::string_view> segments{b.address.bucket};
  // An empty key with a prefix gives the prefix and a closing slash; with neither, the path is the
  // bucket and one empty segment.
  std::string full = b.address.prefix.empty() ? std::string(key)
                     : key.empty()            ? b.address.prefix + "/"
                                              : b.address.prefix + "/" + std::string(key);
  std::string_view rest = full;
  // The key is split at each slash so that urlOf encodes the pieces and the slashes between them
  // stay separators. A key that ends in a slash yields an empty last segment, which keeps the
  // slash: "1.2/x/" gives "1.2", "x" and "".
  for (;;) {
    const size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return urlOf(b.settings.endpoint, segments) + query;
}

// Only a pair of quotes is taken off; a weak tag such as W/"ab" stays as it is.
std::string unquoted(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

// A request to the bucket: signed where the settings hold a key, its
// payload's SHA-256 given (the empty body's when none), any status taken.
FetchRequest requestFor(Bucket& b, std::string_view payloadSha256 = kEmptySha256) {
  FetchRequest r;
  r.session = &b.session;
  r.caFile = b.settings.caFile;
  r.timeout = b.settings.timeout;
  // Without this the callers could not tell 404, 412 and the passing 5xx apart: they read the
  // status themselves.
  r.anyStatus = true;
  r.maxBytes = kMaxAnswerBytes;
  if (!b.settings.accessKey.empty()) {
    r.awsSigV4 = "aws:amz:" + b.settings.region + ":s3";
    r.accessKey = b.settings.accessKey;
    r.secretKey = b.settings.secretKey;
    r.headers.push_back("x-amz-content-sha256: " + std::string(payloadSha256));
    if (!b.settings.sessionToken.empty())
      r.headers.push_back("x-amz-security-token: " + b.settings.sessionToken);
  }
  return r;
}

// Whether sending again may help. A refusal such as 403, 404 or 412 is final and goes straight
// back to the caller.
bool mayPass(const FetchRequest& request, const Fetched& f) {
  // Bytes that went to the caller can't be taken back.
  if (f.stopped || f.tooLarge || (request.sink && f.bytes > 0)) return false;
  if (!f.problem.empty()) return true;  // no whole answer: a broken connection, a stall
  return f.status == 429 || f.status == 500 || f.status == 502 || f.status == 503 ||
         f.status == 504;
}

// `request` sent until it is answered for good or kStoreAttempts ran out.
Fetched send(const Bucket& b, const std::string& url, const FetchRequest& request) {
  Fetched f;
  for (unsigned attempt = 0; attempt < kStoreAttempts; ++attempt) {
    // With the default pause of 500 ms, the five attempts are separated by 500, 1000, 2000 and
    // 4000 ms, 7.5 seconds in all. The widening to 64 bits happens before the shift, so a long
    // configured pause doesn't overflow.
    if (attempt > 0)
      std::this_thread::sleep_for(
          std::chrono::milliseconds(uint64_t{b.settings.retryPauseMs} << (attempt - 1)));
    f = fetch(url, request);
    if (!mayPass(request, f)) break;
  }
  // When the attempts run out, this is the last failure as it came, for the caller to report.
  return f;
}

// Why an answer is not the one hoped for: the transfer's problem, or the
// status with the service's error code.
std::string answerProblem(const Fetched& f) {
  if (!f.problem.empty()) return f.problem;
  std::string why = "HTTP status " + std::to_string(f.status);
  if (const auto code = xmlValue(f.body, "Code")) why += " (" + printable(*code) + ")";
  return why;
}

// Decodes in one pass, never looking again at what it wrote: "&amp;lt;" becomes "&lt;" and not
// "<".
std::string decodeEntities(std::string_view text) {
  std::string out;
  static const std::pair<std::string_view, char> kNamed[] = {
      {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}};
  for (size_t i = 0; i < text.size();) {
    bool done = false;
    if (text[i] == '&') {
      for (const auto& [name, c] : kNamed)
        if (text.substr(i).starts_with(name)) {
          out += c;
          i += name.size();
          done = true;
          break;
        }
      const size_t semi = text.find(';', i);
      // A character by its number: S3 writes those of a key that XML
      // can't hold as they are, and keys are ASCII in a feed.
      if (!done && text.substr(i).starts_with("&#") && semi != std::string_view::npos) {
        const std::string digits(text.substr(i + 2, semi - i - 2));
        const bool hex = digits.starts_with('x');
        // Adding `hex` to the pointer steps over the 'x': "&#x2F;" has the digits "x2F", read as
        // 2F in base 16, which is 47, a slash.
        const unsigned long code = std::strtoul(digits.c_str() + hex, nullptr, hex ? 16 : 10);
        // Zero, which is also what strtoul gives for no digits, and codes beyond ASCII are not
        // decoded; the reference then stays in the text as written.
        if (code > 0 && code < 0x80) {
          out += static_cast<char>(code);
          i = semi + 1;
          done = true;
        }
      }
    }
    if (!done) out += text[i++];
  }
  return out;
}

// The elements `tag` of `xml` in order, each its inner text undecoded.
std::vector<std::string_view> xmlElements(std::string_view xml, std::string_view tag) {
  std::vector<std::string_view> found;
  // The opening tag must match exactly, so an element written with attributes is not found.
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  for (size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at)) {
    const size_t begin = at + open.size(), end = xml.find(close, begin);
    if (end == std::string_view::npos) break;
    found.push_back(xml.substr(begin, end - begin));
    // The search resumes after the closing tag, so the found elements never overlap. An element of
    // the same name nested inside another would end the outer one early.
    at = end + close.size();
  }
  return found;
}

}  // namespace

// The first match at any depth counts, so a caller after one entry's field passes that entry's
// text alone, as parseListing does.
std::optional<std::string> xmlValue(std::string_view xml, std::string_view tag) {
  const std::vector<std::string_view> found = xmlElements(xml, tag);
  if (found.empty()) return std::nullopt;
  return decodeEntities(found.front());
}

std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> params) {
  for (auto& [name, value] : params) {
    name = percentEncoded(name);
    value = percentEncoded(value);
  }
  // Sorting comes after the encoding, because the signature orders parameters by their encoded
  // form. uploadId=abc and partNumber=3 come out as "?partNumber=3&uploadId=abc" whatever order
  // they were given in.
  std::sort(params.begin(), params.end());
  std::string query;
  for (const auto& [name, value] : params)
    query += (query.empty() ? "?" : "&") + name + "=" + value;
  return query;
}

std::string storeUrl(const StoreAddress& address, std::string_view key) {
  std::string url = "s3://" + address.bucket;
  if (!address.prefix.empty()) url += "/" + address.prefix;
  if (!key.empty()) url += "/" + std::string(key);
  return url;
}

bool parseListing(std::string_view xml, std::vector<StoredObject>* objects, std::string* next,
                  std::string* why) {
  // The tag is sought without its '>' because S3 writes a namespace attribute in it.
  if (xml.find("<ListBucketResult") == std::string_view::npos) {
    *why = "the listing is no ListBucketResult";
    return false;
  }
  for (std::string_view entry : xmlElements(xml, "Contents")) {
    StoredObject o;
    const auto key = xmlValue(entry, "Key");
    const auto size = xmlValue(entry, "Size");
    // At most 19 digits keep std::stoull from overflowing: 9999999999999999999 still fits in 64
    // bits. The digit check keeps it from throwing on other text.
    if (!key || !size || size->empty() ||
        size->find_first_not_of("0123456789") != std::string::npos || size->size() > 19) {
      *why = "the listing holds an entry without a key or a size";
      return false;
    }
    o.key = *key;
    o.size = std::stoull(*size);
    o.etag = unquoted(xmlValue(entry, "ETag").value_or(""));
    objects->push_back(std::move(o));
  }
  next->clear();
  // An empty `next` means the last page to listObjects. A truncated listing without a token
  // therefore has to fail, or a partial listing would pass for a whole one.
  if (xmlValue(xml, "IsTruncated").value_or("false") == "true") {
    *next = xmlValue(xml, "NextContinuationToken").value_or("");
    if (next->empty()) {
      *why = "the listing goes on but gives no token for its next page";
      return false;
    }
  }
  return true;
}

bool listObjects(Bucket& b, std::vector<StoredObject>* objects, std::string* why) {
  objects->clear();
  // The closing slash keeps a neighbour out: the prefix "feed" must not match keys below "feeds/".
  const std::string prefix = b.address.prefix.empty() ? "" : b.address.prefix + "/";
  std::string token;
  do {
    std::vector<std::pair<std::string, std::string>> params{{"list-type", "2"}, {"prefix", prefix}};
    if (!token.empty()) params.emplace_back("continuation-token", token);
    FetchRequest r = requestFor(b);
    r.keepBody = true;
    const std::string url =
        urlOf(b.settings.endpoint, {b.address.bucket}) + "/" + canonicalQuery(std::move(params));
    const Fetched f = send(b, url, r);
    if (!f.problem.empty() || f.status != 200) {
      *why = "listing " + storeUrl(b.address) + ": " + answerProblem(f);
      return false;
    }
    std::vector<StoredObject> page;
    // Each page is parsed into a list of its own, so a page that turns out broken adds nothing to
    // `objects`. Pages taken before it stay there when the call fails.
    if (!parseListing(f.body, &page, &token, why)) {
      *why = "listing " + storeUrl(b.address) + ": " + *why;
      return false;
    }
    for (StoredObject& o : page) {
      // The erase below cuts by length alone, so a key outside the prefix has to be dropped first
      // or it would lose its leading characters.
      if (!o.key.starts_with(prefix)) continue;
      o.key.erase(0, prefix.size());
      objects->push_back(std::move(o));
    }
  } while (!token.empty());
  std::sort(objects->begin(), objects->end(),
            [](const StoredObject& x, const StoredObject& y) { return x.key < y.key; });
  return true;
}

bool headObject(Bucket& b, const std::string& key, ObjectHead* head, std::string* why) {
  FetchRequest r = requestFor(b);
  r.headOnly = true;
  r.keepHeaders = {"etag", "x-amz-meta-sha256", "cache-control", "content-type",
                   "content-encoding"};
  const Fetched f = send(b, objectUrl(b, key), r);
  *head = ObjectHead{};
  // A missing object is a successful answer: true, with `exists` left false. Only an answer that
  // settles nothing is a failure.
  if (f.problem.empty() && f.status == 404) return true;
  if (!f.problem.empty() || f.status != 200) {
    *why = "looking up " + storeUrl(b.address, key) + ": " + answerProblem(f);
    return false;
  }
  head->exists = true;
  // A length that is absent or negative counts as zero.
  head->size = f.length > 0 ? static_cast<uint64_t>(f.length) : 0;
  head->etag = unquoted(f.header("etag"));
  head->sha256 = f.header("x-amz-meta-sha256");
  head->cacheControl = f.header("cache-control");
  head->contentType = f.header("content-type");
  head->contentEncoding = f.header("content-encoding");
  return true;
}

Fetched getObject(Bucket& b, const std::string& key, FetchRequest request, std::string* etag) {
  // Built only for its signing fields and headers. The caller's own timeout, size limit, sink and
  // headers stay in force, and the signing headers are added to them.
  const FetchRequest signedOne = requestFor(b);
  request.session = &b.session;
  request.caFile = b.settings.caFile;
  request.anyStatus = true;
  request.awsSigV4 = signedOne.awsSigV4;
  request.accessKey = signedOne.accessKey;
  request.secretKey = signedOne.secretKey;
  request.headers.insert(request.headers.end(), signedOne.headers.begin(), signedOne.headers.end());
  request.keepHeaders.push_back("etag");
  Fetched f = send(b, objectUrl(b, key), request);
  if (etag != nullptr) *etag = unquoted(f.header("etag"));
  // Since any status is accepted, fetch reports no problem for a 404 or 403; it is made one here,
  // so that a caller need only look at `problem`.
  if (f.problem.empty() && f.status == 404) {
    f.problem = "missing";
  } else if (f.problem.empty() && f.status != 200) {
    f.problem = answerProblem(f);
  }
  return f;
}

}  // namespace quorvane

namespace quorvane {

namespace {

std::string sha256Hex(const Sha256Digest& d) {
  return hexText(d);
}

// The SHA-256 of `size` bytes of `upload` from `offset`, read as they go up.
bool partSha256(const Upload& upload, uint64_t offset, uint64_t size, Sha256Digest* digest,
                std::string* why) {
  // At most 1 MiB is held at a time, however large the part. The bytes are read twice, here and
  // again when sent, as the hash goes out in a header ahead of the body.
  std::vector<uint8_t> buffer(std::min<uint64_t>(size, 1 << 20));
  Sha256 sha;
  for (uint64_t done = 0; done < size;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
    if (!upload.readAt(offset + done, {buffer.data(), n}, why)) return false;
    sha.update({buffer.data(), n});
    done += n;
  }
  return sha.finish(digest, why);
}

// The request that sends `size` bytes of `upload` from `offset`, telling
// its progress of them as they are read.
FetchRequest bodyRequest(Bucket& b, const Upload& upload, uint64_t offset, uint64_t size,
                         const std::string& payloadSha256) {
  FetchRequest r = requestFor(b, payloadSha256);
  r.keepBody = true;
  r.method = "PUT";
  r.sendBytes = size;
  // `at` counts from the start of the range, so `offset` is added: byte 100 of a second 16 MiB
  // part is byte 16777316 of the file. `upload` is held by reference and has to outlive the
  // request.
  r.sendAt = [&upload, offset](uint64_t at, std::span<uint8_t> out, std::string* why) {
    if (!upload.readAt(offset + at, out, why)) return false;
    if (upload.progress) upload.progress(out.size());
    return true;
  };
  r.totalSeconds = fetchBoundForSize(size, b.settings.timeout);
  r.keepHeaders = {"etag"};
  return r;
}

// The headers an object is stored with.
void objectHeaders(const Upload& upload, FetchRequest* r) {
  // holdsUpload later recognises the object by this header, so both the single PUT and the
  // creation of a multipart upload have to send it.
  r->headers.push_back("x-amz-meta-sha256: " + sha256Hex(upload.sha256));
  if (!upload.contentType.empty()) r->headers.push_back("Content-Type: " + upload.contentType);
  if (!upload.cacheControl.empty()) r->headers.push_back("Cache-Control: " + upload.cacheControl);
}

// Whether the object at the key now is the upload's: a request that was
// sent again after its answer was lost may find its own object there.
bool holdsUpload(Bucket& b, const Upload& upload) {
  ObjectHead head;
  std::string why;
  // A failed lookup counts as no, and its reason is dropped: the caller then reports the outcome
  // it already had.
  return headObject(b, upload.key, &head, &why) && head.exists && head.size == upload.size &&
         head.sha256 == sha256Hex(upload.sha256);
}

PutOutcome putWhole(Bucket& b, const Upload& upload, std::string* why) {
  const std::string url = objectUrl(b, upload.key);
  // The tag in quotes, as HTTP writes it; some services compare it bare, so
  // a refusal while the object still has that tag is tried bare once more,
  // and the bucket's later requests ask bare from the start.
  for (const bool quoted : {!b.bareIfMatch, false}) {
    FetchRequest r = bodyRequest(b, upload, 0, upload.size, sha256Hex(upload.sha256));
    objectHeaders(upload, &r);
    r.headers.push_back(upload.when == Upload::When::kAbsent
                            ? std::string("If-None-Match: *")
                            : "If-Match: " + (quoted ? "\"" + upload.etag + "\"" : upload.etag));
    const Fetched f = send(b, url, r);
    if (f.problem.empty() && f.status == 200) {
      if (!quoted && upload.when == Upload::When::kMatches) b.bareIfMatch = true;
      return PutOutcome::kStored;
    }
    // Only a 412 goes on from here, as it alone speaks of the condition.
    if (!f.problem.empty() || f.status != 412) {
      *why = "storing " + storeUrl(b.address, upload.key) + ": " + answerProblem(f);
      return PutOutcome::kFailed;
    }
    // An earlier attempt inside send may have stored the object and lost its answer; the repeat is
    // then refused because of our own object, which is a success.
    if (holdsUpload(b, upload)) return PutOutcome::kStored;
    ObjectHead head;
    if (upload.when == Upload::When::kAbsent || !quoted || !headObject(b, upload.key, &head, why) ||
        head.etag != upload.etag)
      break;
  }
  return PutOutcome::kConditionFailed;
}

// A multipart request with `body`. A completion may fail after its 200 has
// begun: the text then says so, and counts as a 500's.
Fetched postMultipart(Bucket& b, const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers) {
  Sha256 sha;
  sha.update({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  Sha256Digest d{};
  std::string err;
  sha.finish(&d, &err);
  FetchRequest r = requestFor(b, sha256Hex(d));
  r.method = "POST";
  r.keepBody = true;
  r.sendBytes = body.size();
  // `body` is captured by reference, which holds because send returns before this function does.
  r.sendAt = [&body](uint64_t at, std::span<uint8_t> out, std::string*) {
    std::copy_n(body.data() + at, out.size(), out.data());
    return true;
  };
  r.headers.insert(r.headers.end(), headers.begin(), headers.end());
  Fetched f = send(b, url, r);
  // Only the status is changed; the body stays, so answerProblem can still take the error's code
  // from it.
  if (f.problem.empty() && f.status == 200 && f.body.find("<Error>") != std::string::npos)
    f.status = 500;
  return f;
}

// An upload in progress, aborted by the destructor while `id` is set, so that every early return
// drops the parts already sent. Completion clears `id`. It is passed by reference, since a copy
// would abort the same upload a second time. The bucket and the upload must outlive it.
struct Multipart {
  Bucket& bucket;
  const Upload& upload;
  std::string url;
  std::string id;
  ~Multipart() {
    if (id.empty()) return;
    FetchRequest r = requestFor(bucket);
    r.method = "DELETE";
    send(bucket, url + canonicalQuery({{"uploadId", id}}), r);
  }
};

// The smallest part size that keeps within kMaxParts, but at least 16 MiB. For 100 GiB a
// ten-thousandth is 10737419 bytes, so 16 MiB is used; for 200 GiB it is 21474837 bytes, which
// makes 10000 parts.
uint64_t partBytesFor(uint64_t size) {
  return std::max(kMinPartBytes, (size + kMaxParts - 1) / kMaxParts);
}

// Part `index` sent; its ETag in `etag`.
bool uploadPart(Bucket& b, const Multipart& m, uint64_t index, uint64_t partBytes,
                std::string* etag, std::string* why) {
  const uint64_t offset = index * partBytes;
  // The last part takes what is left: of 100 MiB in 16 MiB parts, index 6 starts at 96 MiB and
  // holds 4 MiB.
  const uint64_t size = std::min(partBytes, m.upload.size - offset);
  Sha256Digest d{};
  if (!partSha256(m.upload, offset, size, &d, why)) return false;
  const FetchRequest r = bodyRequest(b, m.upload, offset, size, sha256Hex(d));
  const std::string number = std::to_string(index + 1);
  const Fetched f =
      send(b, m.url + canonicalQuery({{"partNumber", number}, {"uploadId", m.id}}), r);
  *etag = f.header("etag");
  // The completion has to name each part's ETag, so a 200 without one is no success.
  if (f.problem.empty() && f.status == 200 && !etag->empty()) return true;
  *why = "part " + number + ": " + answerProblem(f);
  return false;
}

// Every part sent, `jobs` at a time, each thread on a connection of its own;
// the completion's list of them in `parts`.
bool uploadParts(Multipart& m, std::string* parts, std::string* why) {
  const uint64_t partBytes = partBytesFor(m.upload.size);
  const uint64_t count = (m.upload.size + partBytes - 1) / partBytes;
  std::vector<std::string> etags(count);
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  // No more threads than parts, and at least one: 7 parts with 16 jobs take 7 threads, and 0 jobs
  // count as 1.
  const auto threads =
      static_cast<unsigned>(std::clamp<uint64_t>(count, 1, std::max(1u, m.upload.jobs)));
  runOnWorkers(threads, [&] {
    // A Bucket serves one thread at a time, so each worker copies the settings and address and
    // opens its own session.
    Bucket b{m.bucket.settings, m.bucket.address, {}};
    std::string err;
    // The shared counter hands each index to one worker. After a failure no new part is started,
    // while those under way run to their end.
    for (uint64_t i = next++; i < count && !failed; i = next++) {
      if (uploadPart(b, m, i, partBytes, &etags[i], &err)) continue;
      std::lock_guard<std::mutex> lock(mu);
      // Only the first failure writes `why`; later ones, often its consequences, are dropped.
      if (!failed.exchange(true)) *why = err;
    }
  });
  if (failed) return false;
  // Assembled after all workers are done, in ascending part number as S3 demands, whatever order
  // the parts finished in.
  for (uint64_t i = 0; i < count; ++i)
    *parts += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] +
              "</ETag></Part>";
  return true;
}

PutOutcome putInParts(Bucket& b, const Upload& upload, std::string* why) {
  Multipart m{b, upload, objectUrl(b, upload.key), {}};
  const std::string shown = "storing " + storeUrl(b.address, upload.key) + " in parts: ";
  FetchRequest headers;
  objectHeaders(upload, &headers);
  // The object's headers belong to the creation; neither the parts nor the completion can set
  // them. The query is "uploads=" with its equals sign because the signature covers a parameter
  // without a value in that form.
  const Fetched created = postMultipart(b, m.url + "?uploads=", "", headers.headers);
  const auto id = xmlValue(created.body, "UploadId");
  if (created.status != 200 || !id || id->empty()) {
    *why = shown + (created.status != 200 ? answerProblem(created) : "the answer names no upload");
    return PutOutcome::kFailed;
  }
  m.id = *id;
  std::string parts;
  if (!uploadParts(m, &parts, why)) {
    *why = shown + *why;
    return PutOutcome::kFailed;
  }
  ObjectHead head;
  if (!headObject(b, upload.key, &head, why)) return PutOutcome::kFailed;
  // The object may have changed during a long upload. Checking here saves a completion bound to be
  // refused, and returning leaves the abort to Multipart. For kMatches a vanished object has an
  // empty tag, which differs from the one asked for.
  if (upload.when == Upload::When::kAbsent ? head.exists : head.etag != upload.etag)
    return PutOutcome::kConditionFailed;
  const std::vector<std::string> condition{upload.when == Upload::When::kAbsent
                                               ? "If-None-Match: *"
                                               : "If-Match: \"" + upload.etag + "\""};
  const Fetched done =
      postMultipart(b, m.url + canonicalQuery({{"uploadId", m.id}}),
                    "<CompleteMultipartUpload>" + parts + "</CompleteMultipartUpload>", condition);
  if (done.problem.empty() && done.status == 200) {
    m.id.clear();  // completed: nothing to abort
    return PutOutcome::kStored;
  }
  // Asked before the status is judged: a completion that took effect but lost its answer makes the
  // repeat fail, though the object is in place.
  if (holdsUpload(b, upload)) return PutOutcome::kStored;
  if (done.problem.empty() && done.status == 412) return PutOutcome::kConditionFailed;
  *why = shown + answerProblem(done);
  return PutOutcome::kFailed;
}

}  // namespace

// Exactly 64 MiB still goes up whole; one byte more makes five parts, the last of a single byte.
PutOutcome putObject(Bucket& b, const Upload& upload, std::string* why) {
  return upload.size > kMultipartFrom ? putInParts(b, upload, why) : putWhole(b, upload, why);
}

}  // namespace quorvane
