/*
 * Writes, parses and checks minisign signatures, and reads the tab-separated fields of their
 * trusted comment. A signature holds two Ed25519 signatures: one of the file's BLAKE2b digest, and
 * one of that first signature followed by the comment, which ties the comment to the file.
 * parseSignature() is the one way in for all who read a signature's text. checkSignature() alone
 * verifies against a key; the functions that return a time, size, feed or terms only parse, so
 * their answers count for nothing until the same text has passed checkSignature().
 */
#include "signature.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base64.h"
#include "byte_order.h"
#include "paths.h"
#include "sys.h"

namespace quorvane {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// The algorithm names at the start of a key and of a signature.
constexpr std::string_view kKeyAlgorithm = "Ed";
// Differs from the whole-file algorithm's name only in case, so the comparison must stay exact.
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::string_view kLegacyAlgorithm = "Ed";

// Cuts the next line off `text`, without its "\n" (and a "\r" before it);
// false when nothing is left.
bool nextLine(std::string_view* text, std::string_view* line) {
  if (text->empty()) return false;
  // Without a "\n", `end` is npos and the line is all that is left. "a\n" gives the one line "a",
  // while "a\n\n" gives "a" and then an empty line.
  const size_t end = text->find('\n');
  *line = text->substr(0, end);
  text->remove_prefix(end == std::string_view::npos ? text->size() : end + 1);
  if (line->ends_with('\r')) line->remove_suffix(1);
  return true;
}

// Decodes a Base64 line of exactly `size` bytes.
bool decodeExactly(std::string_view line, size_t size, std::vector<uint8_t>* bytes) {
  // The exact size is what lets the callers copy fixed-size parts out of `bytes` without further
  // checks.
  return decodeBase64(line, bytes) && bytes->size() == size;
}

bool startsWith(std::span<const uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The value of the field `name` ("file:") of a tab-separated trusted comment.
bool commentField(std::string_view comment, std::string_view name, std::string_view* value) {
  // Matches at the start of a field only, and the first match wins: in
  // "timestamp:5\tfile:a/b\thashed", "file:" passes over the first field and gives "a/b". The
  // value is a view into `comment`, which must outlive it.
  while (true) {
    const size_t end = comment.find('\t');
    const std::string_view field = comment.substr(0, end);
    if (field.starts_with(name)) {
      *value = field.substr(name.size());
      return true;
    }
    if (end == std::string_view::npos) return false;
    comment.remove_prefix(end + 1);
  }
}

}  // namespace

bool cryptoReady() {
  // sodium_init() returns 1 when it was started before, which is no failure. The static runs it
  // once, even when several threads get here together.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Blake2b::Blake2b() {
  cryptoReady();
  // No key is used. BLAKE2b mixes the digest's length into its result, so finish() must ask for
  // the same length as is given here.
  crypto_generichash_init(&state_, nullptr, 0, std::tuple_size_v<Blake2bDigest>);
}

void Blake2b::update(std::span<const uint8_t> data) {
  crypto_generichash_update(&state_, data.data(), data.size());
}

Blake2bDigest Blake2b::finish() {
  Blake2bDigest digest;
  // This closes the state: one Blake2b serves one content, and neither update() nor finish() may
  // follow.
  crypto_generichash_final(&state_, digest.data(), digest.size());
  return digest;
}

Blake2bDigest blake2b(std::span<const uint8_t> data) {
  Blake2b hash;
  hash.update(data);
  return hash.finish();
}

// What the comment's signature covers: the raw signature bytes, then the comment without its
// "trusted comment: " and line end. Signing has to build the very same bytes.
std::vector<uint8_t> commentMessage(const Signature& sig) {
  std::vector<uint8_t> message(sig.fileSignature.begin(), sig.fileSignature.end());
  message.insert(message.end(), sig.trustedComment.begin(), sig.trustedComment.end());
  return message;
}

std::string keyIdText(const KeyId& id) {
  // Room for 16 digits and the closing zero. The id is read as a little-endian number, so the
  // bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(loadLe64(id.data())));
  return text;
}

// Joins the fields with tabs and leaves out those without a value: time 5, path "a/b" and size 10
// alone give "timestamp:5\tfile:a/b\tsize:10\thashed". Nothing is escaped, so a path should pass
// commentCanName() first; a tab in it would start a new field.
std::string trustedCommentFor(int64_t timestamp, std::string_view treePath,
                              std::optional<uint64_t> size, std::string_view feed,
                              const ManifestTerms& terms) {
  return "timestamp:" + std::to_string(timestamp) + "\tfile:" + std::string(treePath) +
         (size ? "\tsize:" + std::to_string(*size) : "") +
         (feed.empty() ? "" : "\tfeed:" + std::string(feed)) +
         (terms.expires ? "\texpires:" + std::to_string(*terms.expires) : "") +
         (terms.published ? "\tpublished:" + std::to_string(*terms.published) : "") +
         (terms.criticalBelow ? "\tcritical-below:" + *terms.criticalBelow : "") +
         (terms.rollout ? "\trollout:" + std::to_string(*terms.rollout) : "") +
         (terms.halted ? "\thalted:" + std::to_string(*terms.halted) : "") + "\thashed";
}

namespace {

std::string withoutTabs(std::string text) {
  std::erase(text, '\t');
  return text;
}

}  // namespace

// Tabs are refused here as well, which is why parseSignature() takes them out before it asks about
// a whole comment.
bool commentCanName(std::string_view path) {
  return !holdsControl(path);
}

std::string signatureText(const Signature& sig) {
  std::vector<uint8_t> head(kPrehashedAlgorithm.begin(), kPrehashedAlgorithm.end());
  head.insert(head.end(), sig.keyId.begin(), sig.keyId.end());
  head.insert(head.end(), sig.fileSignature.begin(), sig.fileSignature.end());
  return std::string(kUntrusted) + "signature from quorvane secret key\n" + base64(head) + "\n" +
         std::string(kTrusted) + sig.trustedComment + "\n" + base64(sig.commentSignature) + "\n";
}

bool parseSignature(std::string_view text, Signature* sig, std::string* why) {
  std::string_view untrusted, head, trusted, tail, rest;
  // The fifth call has to fail: a "\n" after the last line is fine, but a blank line after it is
  // refused.
  if (!nextLine(&text, &untrusted) || !nextLine(&text, &head) || !nextLine(&text, &trusted) ||
      !nextLine(&text, &tail) || nextLine(&text, &rest)) {
    *why = "not the four lines of a signature";
    return false;
  }
  std::vector<uint8_t> bytes;
  // With minisign's 8-byte key id and 64-byte signature, 2 + 8 + 64 = 74 bytes.
  const size_t headSize =
      kPrehashedAlgorithm.size() + sig->keyId.size() + sig->fileSignature.size();
  if (!untrusted.starts_with(kUntrusted) || !trusted.starts_with(kTrusted)) {
    *why = "a comment line lacks its \"untrusted comment: \" or \"trusted comment: \"";
    return false;
  }
  if (!decodeExactly(head, headSize, &bytes)) {
    *why = "its second line is not the Base64 of a signature";
    return false;
  }
  // Both algorithms give a line of the same length, so only the name tells them apart.
  if (startsWith(bytes, kLegacyAlgorithm)) {
    *why = "a signature of the whole file (minisign -l), not of its BLAKE2b digest";
    return false;
  }
  if (!startsWith(bytes, kPrehashedAlgorithm)) {
    *why = "an unknown signature algorithm";
    return false;
  }
  // From here on `*sig` is written to, and a later failure leaves it partly filled; use it only
  // when true is returned.
  auto at = bytes.begin() + kPrehashedAlgorithm.size();
  std::copy_n(at, sig->keyId.size(), sig->keyId.begin());
  std::copy_n(at + sig->keyId.size(), sig->fileSignature.size(), sig->fileSignature.begin());
  sig->trustedComment = trusted.substr(kTrusted.size());
  // A line may end in "\r\n"; one more carriage return before that would
  // end the comment itself, and the comment would not read back as it was.
  if (sig->trustedComment.ends_with('\r')) {
    *why = "its trusted comment ends in a carriage return";
    return false;
  }
  // Fields are split at tabs: any other control character in them could
  // make a field read otherwise than it was signed.
  if (!commentCanName(withoutTabs(sig->trustedComment))) {
    *why = "its trusted comment holds a control character other than a tab";
    return false;
  }
  if (!decodeExactly(tail, sig->commentSignature.size(), &bytes)) {
    *why = "its last line is not the Base64 of a signature";
    return false;
  }
  std::copy(bytes.begin(), bytes.end(), sig->commentSignature.begin());
  return true;
}

namespace {

// The number in the trusted comment's field `name` of the signature in
// `sigText`: at most 18 digits.
std::optional<uint64_t> numberField(std::string_view sigText, std::string_view name) {
  Signature sig;
  std::string why;
  std::string_view value;
  if (!parseSignature(sigText, &sig, &why) || !commentField(sig.trustedComment, name, &value))
    return std::nullopt;
  const std::string digits(value);
  // 18 digits reach at most 999999999999999999, below the largest int64_t, so stoull() can't throw
  // and the casts to int64_t can't turn negative. Leading zeros pass: "007" is 7.
  if (digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(digits);
}

}  // namespace

bool signatureTime(std::string_view sigText, int64_t* at) {
  const std::optional<uint64_t> value = numberField(sigText, "timestamp:");
  if (!value) return false;
  *at = static_cast<int64_t>(*value);
  return true;
}

std::optional<uint64_t> signatureSize(std::string_view sigText) {
  return numberField(sigText, "size:");
}

std::optional<std::string> signatureFeed(std::string_view sigText) {
  Signature sig;
  std::string why;
  std::string_view value;
  if (!parseSignature(sigText, &sig, &why) || !commentField(sig.trustedComment, "feed:", &value))
    return std::nullopt;
  // Copied, as the view points into the local `sig`. A "feed:" with nothing after it gives an
  // empty string, not nullopt.
  return std::string(value);
}

bool signatureTerms(std::string_view sigText, ManifestTerms* terms, std::string* why) {
  *terms = ManifestTerms{};
  Signature sig;
  std::string_view value;
  if (!parseSignature(sigText, &sig, why)) return false;
  for (auto [name, field] :
       {std::pair{"expires:", &terms->expires}, std::pair{"published:", &terms->published},
        std::pair{"rollout:", &terms->rollout}, std::pair{"halted:", &terms->halted}}) {
    // An absent field is no error, and its term stays unset.
    if (!commentField(sig.trustedComment, name, &value)) continue;
    const std::optional<uint64_t> at = numberField(sigText, name);
    // The signature has parsed and the field was found, so the value itself is what is wrong:
    // empty, too long or not all digits. Terms read before it stay set in `*terms`.
    if (!at) {
      *why = std::string("the trusted comment's ") + name + " is no " +
             (field == &terms->rollout ? "number of seconds" : "time");
      return false;
    }
    *field = static_cast<int64_t>(*at);
  }
  if (commentField(sig.trustedComment, "critical-below:", &value)) {
    if (value.empty()) {
      *why = "the trusted comment's critical-below: names no release";
      return false;
    }
    terms->criticalBelow = std::string(value);
  }
  return true;
}

bool parsePublicKey(std::string_view text, PublicKey* key, std::string* why) {
  std::string_view line, rest;
  nextLine(&text, &line);
  // The comment line is optional, so the bare Base64 line is accepted as a key too.
  if (line.starts_with(kUntrusted)) nextLine(&text, &line);
  // Blank lines at the end are let pass, unlike in a signature.
  while (nextLine(&text, &rest)) {
    if (!rest.empty()) {
      *why = "more than a public key's two lines";
      return false;
    }
  }
  std::vector<uint8_t> bytes;
  if (!decodeExactly(line, kKeyAlgorithm.size() + key->id.size() + key->key.size(), &bytes) ||
      !startsWith(bytes, kKeyAlgorithm)) {
    *why = "not a minisign public key";
    return false;
  }
  auto at = bytes.begin() + kKeyAlgorithm.size();
  std::copy_n(at, key->id.size(), key->id.begin());
  std::copy_n(at + key->id.size(), key->key.size(), key->key.begin());
  return true;
}

std::string checkSignature(const PublicKey& key, std::string_view sigText,
                           const Blake2bDigest& digest, std::string_view treePath) {
  Signature sig;
  std::string why;
  if (!parseSignature(sigText, &sig, &why)) return "malformed signature: " + why;
  // Compared first, so that a signature by another key is reported as that and not as a changed
  // file.
  if (sig.keyId != key.id)
    return "signed by key " + keyIdText(sig.keyId) + ", not by key " + keyIdText(key.id);
  if (!cryptoReady()) return "the crypto library can't start";
  if (crypto_sign_verify_detached(sig.fileSignature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0)
    return "the signature does not match the file";
  // The comment's fields are read only after this second signature holds; until then they could
  // have been altered without touching the first.
  const std::vector<uint8_t> message = commentMessage(sig);
  if (crypto_sign_verify_detached(sig.commentSignature.data(), message.data(), message.size(),
                                  key.key.data()) != 0)
    return "the trusted comment's signature does not match it";
  // Without this comparison, a valid signature of one file would pass for the same content under
  // another path.
  std::string_view named;
  if (!commentField(sig.trustedComment, "file:", &named))
    return "the trusted comment names no file";
  if (named != treePath)
    return "the trusted comment names file:" + std::string(named) +
           ", not file:" + std::string(treePath) + " (a signature moved from another file?)";
  return "";
}

bool readPublicKey(const std::string& value, PublicKey* key, std::string* why) {
  // The value is tried as the key's own text first, and only then as the path of a file of at most
  // 64 KiB that holds it.
  if (parsePublicKey(value, key, why)) return true;
  std::string text;
  if (!readSmallFile(value, 64 << 10, &text, why)) return false;
  return parsePublicKey(text, key, why);
}

}  // namespace quorvane
