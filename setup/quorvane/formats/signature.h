// The signature beside a published file, <file>.minisig, and the public key
// that checks it: minisign's formats, so that `minisign -V` checks a tree as
// the checker does.
//
// A signature file is four lines, each ending in "\n":
//   untrusted comment: <free text, not signed>
//   <Base64 of: "ED", the key id (8 bytes), the Ed25519 signature (64 bytes)
//    of the BLAKE2b-512 digest of the file>
//   trusted comment: <text, signed>
//   <Base64 of the Ed25519 signature (64 bytes) of the file's signature
//    followed by the trusted comment's text>
// The trusted comment names the publish's instant and the file's path in the
// tree ("timestamp:<seconds>\tfile:<path>\thashed"), so that a signed file
// served under another name can be told apart.
//
// A public key is "untrusted comment: ...\n" and the Base64 of "Ed", the
// key id and the 32-byte Ed25519 public key; the Base64 line alone is
// accepted too. Key ids are stored little-endian and shown as 16 hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

namespace quorvane {

inline constexpr std::string_view kSignatureSuffix = ".minisig";

using KeyId = std::array<uint8_t, 8>;
using Blake2bDigest = std::array<uint8_t, 64>;
using Ed25519Signature = std::array<uint8_t, 64>;

struct PublicKey {
  KeyId id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  KeyId keyId{};
  Ed25519Signature fileSignature{};  // of the BLAKE2b-512 digest of the file
  std::string trustedComment;
  Ed25519Signature commentSignature{};  // of fileSignature followed by trustedComment
};

// BLAKE2b-512 of a file's bytes, fed as they are written or read.
class Blake2b {
 public:
  Blake2b();
  void update(std::span<const uint8_t> data);
  Blake2bDigest finish();

 private:
  crypto_generichash_state state_;
};

Blake2bDigest blake2b(std::span<const uint8_t> data);

// Readies the crypto library once for the process (picking the code for the
// processor); every unit that uses it calls this first. False when it can't.
bool cryptoReady();

// The key id as minisign shows it: 16 upper-case hex digits.
std::string keyIdText(const KeyId& id);

// What a manifest's signature may say beyond its file (times in seconds
// since 1970): when the manifest goes stale and no client takes it, and
// when its release was published, where the manifest was signed again
// later (the images' and patches' signatures carry that time).
struct ManifestTerms {
  std::optional<int64_t> expires;
  std::optional<int64_t> published;
  // Installations of a release before this one (in the release order) must
  // take this release at once.
  std::optional<std::string> criticalBelow;
  // A phased rollout: the release reaches installations spread evenly over
  // this many seconds after its publish time; and since when the publisher
  // has halted it, where it has (no installation that has not taken the
  // release takes it then).
  std::optional<int64_t> rollout;
  std::optional<int64_t> halted;
};

// The trusted comment of a file at `treePath` ('/'-separated, below the
// tree's top) signed at `timestamp` (seconds since 1970):
// "timestamp:<seconds>\tfile:<path>\thashed", and with the file's size,
// "timestamp:<seconds>\tfile:<path>\tsize:<bytes>\thashed".
// With a feed's name, "\tfeed:<name>" follows the path (and the size); a
// manifest's terms follow that ("\texpires:<seconds>\tpublished:<seconds>
// \tcritical-below:<version>\trollout:<seconds>\thalted:<seconds>").
std::string trustedCommentFor(int64_t timestamp, std::string_view treePath,
                              std::optional<uint64_t> size = std::nullopt,
                              std::string_view feed = "", const ManifestTerms& terms = {});

// What commentSignature signs: the file's signature, then the comment's text.
std::vector<uint8_t> commentMessage(const Signature& sig);

// Whether a trusted comment can name `path`: it is one line of fields
// separated by tabs, so no control character may stand in it.
bool commentCanName(std::string_view path);

// The signature file's text.
std::string signatureText(const Signature& sig);

// Reads a signature file's text; false, with `why`, when it is not one.
bool parseSignature(std::string_view text, Signature* sig, std::string* why);

// The time (seconds since 1970) that the trusted comment of the signature
// `sigText` says it was signed at; false when it is no signature or says none.
bool signatureTime(std::string_view sigText, int64_t* at);
// The size of the file that the signature in `sigText` names, where its
// trusted comment gives one (a "size:" field).
std::optional<uint64_t> signatureSize(std::string_view sigText);
// The feed that the signature in `sigText` names (a "feed:" field), if any.
std::optional<std::string> signatureFeed(std::string_view sigText);
// The terms that the signature in `sigText` carries; false with `why` for
// a field of them that is not well-formed.
bool signatureTerms(std::string_view sigText, ManifestTerms* terms, std::string* why);

// Reads a public key file's text, or its Base64 line alone.
bool parsePublicKey(std::string_view text, PublicKey* key, std::string* why);

// The public key that `value` holds as text (parsePublicKey()), or else
// that the file it names holds.
bool readPublicKey(const std::string& value, PublicKey* key, std::string* why);

// What is wrong with `sigText` as the signature, by `key`, of the file at
// `treePath` whose BLAKE2b-512 digest is `digest`; "" when it is sound.
std::string checkSignature(const PublicKey& key, std::string_view sigText,
                           const Blake2bDigest& digest, std::string_view treePath);

}  // namespace quorvane
