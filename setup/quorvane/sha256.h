// SHA-256 (FIPS 180-4), computed by OpenSSL, which uses the CPU's SHA
// instructions where it has them.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace quorvane {

using Sha256Digest = std::array<uint8_t, 32>;

// The digest of data given in pieces.
class Sha256 {
 public:
  Sha256();
  void update(std::span<const uint8_t> data);
  Sha256Digest finish();

 private:
  struct FreeContext {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, FreeContext> ctx_;
};

// The digest of `data`.
Sha256Digest generateSha256(std::span<const uint8_t> data);

}  // namespace quorvane
