// The publisher's secret key: a minisign secret key file, given by the
// setting QUORVANE_SIGNING_KEY (a path, or the file's text itself) and, when
// it is encrypted, opened with the password in QUORVANE_SIGNING_KEY_PASSWORD.
//
// The file is "untrusted comment: ...\n" and the Base64 of:
//   "Ed"; the key derivation, "Sc" (scrypt) or two zero bytes (none); "B2";
//   the salt (32 bytes); scrypt's opslimit and memlimit (8 bytes each,
//   little-endian); then 104 bytes, XORed with as many of scrypt's output
//   when encrypted: the key id (8), the Ed25519 secret key (64: the seed,
//   then the public key) and a BLAKE2b-256 checksum of "Ed", the key id and
//   the secret key (zero in some unencrypted keys).
//
// The opened key lives in memory that is locked out of swap where the system
// allows, guarded, and wiped when the key is dropped. Neither the key nor the
// password ever appears in a message.
#pragma once

#include <cstdint>
#include <string>

#include "signature.h"

namespace quorvane {

inline constexpr char kSigningKeySetting[] = "QUORVANE_SIGNING_KEY";
inline constexpr char kSigningKeyPasswordSetting[] = "QUORVANE_SIGNING_KEY_PASSWORD";

class SigningKey {
 public:
  SigningKey() = default;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  // Opens the key file's text with `password` ("" for none). Returns the
  // message for a fatal stop, naming the settings; "" when the key is open.
  std::string open(std::string_view keyText, std::string_view password);

  bool isOpen() const { return secret_ != nullptr; }
  const KeyId& id() const { return id_; }
  // The public half, to check what this key signed before.
  PublicKey publicKey() const;

  // The signature of a file whose BLAKE2b-512 digest is `digest`, with
  // `trustedComment` (one line, no "\n").
  Signature sign(const Blake2bDigest& digest, std::string trustedComment) const;

 private:
  uint8_t* secret_ = nullptr;  // the 64-byte Ed25519 secret key
  KeyId id_{};
};

// Loads the key that the setting's `value` names or holds, opened with
// `password`, into `key`: a value that names an existing file is its path,
// any other is the key file's text, blanks and line ends around it left out.
// Returns the message for a fatal stop, which names the setting and the
// reason and never holds the value; "" when the key is open. What `value`
// and `password` held is wiped.
std::string loadSigningKey(std::string* value, std::string* password, SigningKey* key);

}  // namespace quorvane
