// SHA-256 and MD5 by OpenSSL's EVP interface.
#include <openssl/evp.h>

#include "sha256.h"

namespace quorvane {

namespace {

// One EVP digest from context to result. `failed` stays set once a step before finish() fails;
// update() then does nothing and finish() returns the error.
struct EvpDigest {
  EVP_MD_CTX* ctx = nullptr;
  bool failed = false;
  explicit EvpDigest(const EVP_MD* md) {
    ctx = EVP_MD_CTX_new();
    // The null test comes first, so EVP_DigestInit_ex never gets a missing context.
    failed = ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1;
  }
  ~EvpDigest() { EVP_MD_CTX_free(ctx); }
  EvpDigest(const EvpDigest&) = delete;
  EvpDigest& operator=(const EvpDigest&) = delete;

  void update(std::span<const uint8_t> data) {
    if (!failed && EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) failed = true;
  }
  // `out` must have room for the whole digest: 32 bytes for SHA-256, 16 for MD5. The context takes
  // no more data afterwards.
  bool finish(uint8_t* out, const char* name, std::string* err) {
    if (failed || EVP_DigestFinal_ex(ctx, out, nullptr) != 1) {
      *err = std::string(name) + ": the OpenSSL digest failed";
      return false;
    }
    return true;
  }
};

}  // namespace

struct Sha256::State : EvpDigest {
  State() : EvpDigest(EVP_sha256()) {}
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// Defaulted here because the header only declares State, and unique_ptr can delete only a complete
// type.
Sha256::~Sha256() = default;
void Sha256::update(std::span<const uint8_t> data) {
  state_->update(data);
}
bool Sha256::finish(Sha256Digest* digest, std::string* err) {
  return state_->finish(digest->data(), "sha256", err);
}

struct Md5::State : EvpDigest {
  State() : EvpDigest(EVP_md5()) {}
};

Md5::Md5() : state_(std::make_unique<State>()) {}
Md5::~Md5() = default;
void Md5::update(std::span<const uint8_t> data) {
  state_->update(data);
}
bool Md5::finish(Md5Digest* digest, std::string* err) {
  return state_->finish(digest->data(), "md5", err);
}

}  // namespace quorvane
