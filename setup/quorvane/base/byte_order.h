// Multi-byte words in the byte order that a file format fixes, whatever the
// host's own: DEFLATE's bit stream and gzip's trailer are little-endian,
// bzip2's bit stream and checksums big-endian. On a host of the same order
// these are plain loads and stores.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace quorvane {

// The eight bytes at `p` as a little-endian word.
inline uint64_t loadLe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// `v` as eight little-endian bytes at `out`.
inline void storeLe64(uint8_t* out, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(out, &v, sizeof v);
}

// The four bytes at `p` as a little-endian word.
inline uint32_t loadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// `v` as four little-endian bytes at `out`.
inline void storeLe32(uint8_t* out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(v >> (8 * k));
}

// The eight bytes at `p` as a big-endian word.
inline uint64_t loadBe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// The four bytes at `p` as a big-endian word.
inline uint32_t loadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace quorvane
