// SHA-256 (FIPS 180-4), computed by the host's own library: OpenSSL (which
// uses the CPU's SHA instructions where it has them) or, on Windows, CNG.
// sha256_openssl.cc and sha256_cng.cc implement this one interface, and MD5
// beside it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quorvane {

using Sha256Digest = std::array<uint8_t, 32>;

// The digest of data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> data);
  // The digest of all data given; false, with `err`, when the library failed
  // at any step.
  bool finish(Sha256Digest* digest, std::string* err);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

using Md5Digest = std::array<uint8_t, 16>;

// MD5 (RFC 1321), for one use alone: telling a file from the ETag that an
// object store gives an object stored in one piece, which is its MD5. Nothing
// rests on it that an attacker could forge: what is trusted is the SHA-256.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(std::span<const uint8_t> data);
  bool finish(Md5Digest* digest, std::string* err);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvane
