#include "signing_key.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base64.h"
#include "byte_order.h"
#include "sys.h"

namespace quorvane {

namespace {

constexpr size_t kSaltBytes = 32;
constexpr size_t kSealedBytes = 8 + 64 + 32;  // key id, secret key, checksum
constexpr size_t kKeyFileBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8 + kSealedBytes;
// Larger than any key file with a comment of sane length.
constexpr uint64_t kMaxKeyFileBytes = 64 << 10;

// Bytes from the crypto library's guarded allocator: locked out of swap
// where the system allows, and wiped when freed.
class SecretBytes {
 public:
  explicit SecretBytes(size_t size) : data_(static_cast<uint8_t*>(sodium_malloc(size))) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { sodium_free(data_); }
  uint8_t* get() const { return data_; }
  uint8_t* release() { return std::exchange(data_, nullptr); }

 private:
  uint8_t* data_;
};

void wipe(std::string* text) {
  sodium_memzero(text->data(), text->size());
  text->clear();
}

// Decoded key bytes, wiped when they go out of scope.
struct WipedBytes {
  std::vector<uint8_t> bytes;
  ~WipedBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The setting's value without the blanks and line ends around it, which a
// key pasted into a variable often carries.
std::string_view trimmed(std::string_view value) {
  constexpr std::string_view kBlank = " \t\r\n";
  const size_t first = value.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(kBlank) - first + 1);
}

// `text` with every occurrence of `secret` replaced by `instead`: a host's
// error text names the path it was given, which may be the key itself.
std::string withoutText(std::string text, std::string_view secret, std::string_view instead) {
  if (secret.empty()) return text;
  for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += instead.size())
    text.replace(at, secret.size(), instead);
  return text;
}

// The Base64 line of a key file's text: the first line that is no comment.
std::string_view keyLine(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && !line.starts_with("untrusted comment:")) return line;
  }
  return {};
}

// The checksum that the key file holds for its algorithm, id and key.
std::array<uint8_t, 32> keyChecksum(const std::array<uint8_t, 2>& algorithm,
                                    const uint8_t* sealed) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  crypto_generichash_update(&state, algorithm.data(), algorithm.size());
  crypto_generichash_update(&state, sealed, 8 + 64);
  std::array<uint8_t, 32> sum;
  crypto_generichash_final(&state, sum.data(), sum.size());
  return sum;
}

std::string setting(std::string_view what) {
  return std::string(kSigningKeySetting) + ": " + std::string(what);
}

}  // namespace

SigningKey::~SigningKey() {
  sodium_free(secret_);
}

std::string SigningKey::open(std::string_view keyText, std::string_view password) {
  if (!cryptoReady()) return setting("the crypto library can't start");
  WipedBytes decoded;
  const std::vector<uint8_t>& file = decoded.bytes;
  // Room for any line of a key's length, so that decoding leaves no copy
  // behind in memory it gave up.
  const std::string_view line = keyLine(keyText);
  decoded.bytes.reserve(line.size());
  if (!decodeBase64(line, &decoded.bytes) || file.size() != kKeyFileBytes ||
      !std::equal(file.begin(), file.begin() + 2, "Ed") ||
      !std::equal(file.begin() + 4, file.begin() + 6, "B2"))
    return setting("not a minisign secret key");
  const std::array<uint8_t, 2> algorithm{file[0], file[1]};
  const bool encrypted = std::equal(file.begin() + 2, file.begin() + 4, "Sc");
  if (!encrypted && (file[2] != 0 || file[3] != 0))
    return setting("a secret key sealed in an unknown way");
  const uint8_t* salt = file.data() + 6;
  const uint64_t opslimit = loadLe64(salt + kSaltBytes);
  const uint64_t memlimit = loadLe64(salt + kSaltBytes + 8);
  // A key file may ask for any cost: more than minisign itself asks for
  // when it seals a key would hold the run for minutes, or its memory.
  if (encrypted && (opslimit > crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE ||
                    memlimit > crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE))
    return setting("the key's password derivation asks for more work or memory than minisign's");
  SecretBytes sealed(kSealedBytes);
  if (sealed.get() == nullptr) return setting("out of memory");
  std::copy_n(salt + kSaltBytes + 16, kSealedBytes, sealed.get());
  if (encrypted) {
    if (password.empty())
      return setting(std::string("the key is encrypted: set ") + kSigningKeyPasswordSetting);
    SecretBytes stream(kSealedBytes);
    if (stream.get() == nullptr || memlimit > SIZE_MAX ||
        crypto_pwhash_scryptsalsa208sha256(stream.get(), kSealedBytes, password.data(),
                                           password.size(), salt, opslimit,
                                           static_cast<size_t>(memlimit)) != 0)
      return setting("the key's password could not be applied (out of memory?)");
    for (size_t i = 0; i < kSealedBytes; ++i) sealed.get()[i] ^= stream.get()[i];
  }
  const uint8_t* id = sealed.get();
  const uint8_t* secret = id + 8;
  const std::array<uint8_t, 32> sum = keyChecksum(algorithm, id);
  const uint8_t* stored = secret + 64;
  const bool zeroSum = std::all_of(stored, stored + 32, [](uint8_t b) { return b == 0; });
  if (sodium_memcmp(sum.data(), stored, sum.size()) != 0 && (encrypted || !zeroSum)) {
    if (encrypted)
      return std::string(kSigningKeyPasswordSetting) + " is not the password of " +
             kSigningKeySetting;
    return setting("the secret key is damaged (its checksum does not match)");
  }
  // The secret key's second half is its public key: one made from the seed
  // must be the same, or every signature would fail to verify.
  SecretBytes check(crypto_sign_SECRETKEYBYTES);
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey;
  if (check.get() == nullptr ||
      crypto_sign_seed_keypair(publicKey.data(), check.get(), secret) != 0 ||
      sodium_memcmp(check.get(), secret, crypto_sign_SECRETKEYBYTES) != 0)
    return setting("the secret key is damaged (its halves do not match)");

  SecretBytes kept(crypto_sign_SECRETKEYBYTES);
  if (kept.get() == nullptr) return setting("out of memory");
  std::copy_n(secret, crypto_sign_SECRETKEYBYTES, kept.get());
  sodium_mprotect_readonly(kept.get());
  sodium_free(secret_);
  secret_ = kept.release();
  std::copy_n(id, id_.size(), id_.begin());
  return "";
}

PublicKey SigningKey::publicKey() const {
  PublicKey k;
  k.id = id_;
  // An Ed25519 secret key as libsodium holds it: the seed, then the public key.
  std::copy_n(secret_ + 32, k.key.size(), k.key.begin());
  return k;
}

Signature SigningKey::sign(const Blake2bDigest& digest, std::string trustedComment) const {
  Signature sig;
  sig.keyId = id_;
  crypto_sign_detached(sig.fileSignature.data(), nullptr, digest.data(), digest.size(), secret_);
  sig.trustedComment = std::move(trustedComment);
  const std::vector<uint8_t> message = commentMessage(sig);
  crypto_sign_detached(sig.commentSignature.data(), nullptr, message.data(), message.size(),
                       secret_);
  return sig;
}

std::string loadSigningKey(std::string* value, std::string* password, SigningKey* key) {
  // A value that names an existing file is its path; anything else is the
  // key file's text. No message holds the value or a part of it.
  std::string text, err, message;
  bool isDir = false;
  const bool isPath = statPath(*value, &isDir, &err);
  if (isPath) {
    if (!readSmallFile(*value, kMaxKeyFileBytes, &text, &err))
      message = setting("the key file it names: " + withoutText(err, *value, "the file"));
  } else {
    text = trimmed(*value);
  }
  if (message.empty()) message = key->open(text, *password);
  if (!isPath && message == setting("not a minisign secret key") &&
      text.find('\n') == std::string::npos && !text.starts_with("untrusted comment:"))
    message = setting("names no file, and holds no minisign secret key");
  wipe(&text);
  wipe(&err);
  wipe(value);
  wipe(password);
  return message;
}

}  // namespace quorvane
