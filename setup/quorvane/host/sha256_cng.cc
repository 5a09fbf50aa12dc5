// SHA-256 and MD5 by Windows' own CNG (bcrypt.dll).
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

#include "sha256.h"

namespace quorvane {

namespace {

// One CNG hash from opening to digest, shared by both algorithms. The constructor and update()
// report nothing themselves: check() keeps the first failing status, later hashing steps are
// skipped, and finish() reports it.
struct CngDigest {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS failure = 0;  // the first failure, 0 while there is none
  explicit CngDigest(LPCWSTR id) {
    check(BCryptOpenAlgorithmProvider(&algorithm, id, nullptr, 0));
    if (failure == 0) check(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  }
  ~CngDigest() {
    // The hash goes before the provider it was created from.
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
  CngDigest(const CngDigest&) = delete;
  CngDigest& operator=(const CngDigest&) = delete;

  void check(NTSTATUS status) {
    if (failure == 0 && !BCRYPT_SUCCESS(status)) failure = status;
  }
  void update(std::span<const uint8_t> data) {
    while (failure == 0 && !data.empty()) {
      // BCryptHashData takes a 32-bit length, so longer data goes in pieces of at most 2^30 bytes:
      // 2.5 GiB makes 1, 1 and 0.5 GiB.
      const ULONG piece = static_cast<ULONG>(std::min<size_t>(data.size(), ULONG{1} << 30));
      check(BCryptHashData(hash, const_cast<PUCHAR>(data.data()), piece, 0));
      data = data.subspan(piece);
    }
  }
  bool finish(std::span<uint8_t> out, const char* name, std::string* err) {
    // `out` must have exactly the length of the algorithm's digest, 32 bytes for SHA-256 and 16
    // for MD5. The hash takes no more data afterwards.
    if (failure == 0) check(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
    if (failure == 0) return true;
    char code[16];
    // The prefix, eight hex digits and the terminator take 11 of the 16 bytes.
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(failure));
    *err = std::string(name) + ": the CNG digest failed with status " + code;
    return false;
  }
};

}  // namespace

struct Sha256::State : CngDigest {
  State() : CngDigest(BCRYPT_SHA256_ALGORITHM) {}
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is complete, as unique_ptr needs it to be to delete one.
Sha256::~Sha256() = default;
void Sha256::update(std::span<const uint8_t> data) {
  state_->update(data);
}
bool Sha256::finish(Sha256Digest* digest, std::string* err) {
  return state_->finish(*digest, "sha256", err);
}

struct Md5::State : CngDigest {
  State() : CngDigest(BCRYPT_MD5_ALGORITHM) {}
};

Md5::Md5() : state_(std::make_unique<State>()) {}
Md5::~Md5() = default;
void Md5::update(std::span<const uint8_t> data) {
  state_->update(data);
}
bool Md5::finish(Md5Digest* digest, std::string* err) {
  return state_->finish(*digest, "md5", err);
}

}  // namespace quorvane
