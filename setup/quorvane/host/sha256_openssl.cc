// SHA-256 by OpenSSL's EVP interface.
#include <openssl/evp.h>

#include "sha256.h"

namespace quorvane {

// One flag carries a failure in the constructor or update() on to finish(), which then reports it
// without touching the context.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool failed = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // The order matters: a null context must not reach EVP_DigestInit_ex().
  state_->failed =
      state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const uint8_t> data) {
  if (!state_->failed && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1)
    state_->failed = true;
}

bool Sha256::finish(Sha256Digest* digest, std::string* err) {
  // No length is asked for: SHA-256 gives 32 bytes, exactly a Sha256Digest.
  if (state_->failed || EVP_DigestFinal_ex(state_->ctx, digest->data(), nullptr) != 1) {
    *err = "sha256: the OpenSSL digest failed";
    return false;
  }
  return true;
}

}  // namespace quorvane
