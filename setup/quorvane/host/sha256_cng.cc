// SHA-256 by Windows' own CNG (bcrypt.dll).
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>

#include "sha256.h"

namespace quorvane {

// The first failing CNG call decides the outcome: check() keeps its status, the later steps are
// skipped, and finish() turns it into the error text. The constructor opens the algorithm, then
// the hash on it; finish() ends that hash, so an object gives one digest.
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS failure = 0;  // the first failure, 0 while there is none
  ~State() {
    // The hash goes before the provider it was created from.
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
  void check(NTSTATUS status) {
    if (failure == 0 && !BCRYPT_SUCCESS(status)) failure = status;
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->check(
      BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
  if (state_->failure == 0)
    state_->check(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const uint8_t> data) {
  while (state_->failure == 0 && !data.empty()) {
    // CNG takes the length as a 32-bit ULONG, so data goes in pieces of at most 1 GiB: 2.5 GiB
    // makes calls of 1, 1 and 0.5 GiB.
    const ULONG piece = static_cast<ULONG>(std::min<size_t>(data.size(), ULONG{1} << 30));
    state_->check(BCryptHashData(state_->hash, const_cast<PUCHAR>(data.data()), piece, 0));
    data = data.subspan(piece);
  }
}

bool Sha256::finish(Sha256Digest* digest, std::string* err) {
  if (state_->failure == 0)
    state_->check(BCryptFinishHash(state_->hash, digest->data(), digest->size(), 0));
  if (state_->failure == 0) return true;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(state_->failure));
  *err = std::string("sha256: the CNG digest failed with status ") + code;
  return false;
}

}  // namespace quorvane
