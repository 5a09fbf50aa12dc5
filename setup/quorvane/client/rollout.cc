#include "rollout.h"

#include <sodium.h>

#include "signature.h"

namespace quorvane {

uint32_t drawRolloutPlace() {
  cryptoReady();  // the generator works all the same where the library can't pick its code
  return randombytes_random();
}

int64_t rolloutTime(int64_t published, int64_t span, uint32_t place) {
  if (span <= 0) return published;
  // span * place / 2^32 without a product wider than 64 bits: the span's
  // high and low 32 bits apart.
  const uint64_t s = static_cast<uint64_t>(span);
  const uint64_t offset = (s >> 32) * place + (((s & 0xffffffffu) * place) >> 32);
  return published + static_cast<int64_t>(offset);
}

}  // namespace quorvane
