#include "sha256.h"

#include <new>

namespace quorvane {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

void Sha256::update(std::span<const uint8_t> data) {
  EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  EVP_DigestFinal_ex(ctx_.get(), digest.data(), nullptr);
  return digest;
}

Sha256Digest generateSha256(std::span<const uint8_t> data) {
  Sha256 sha;
  sha.update(data);
  return sha.finish();
}

}  // namespace quorvane
