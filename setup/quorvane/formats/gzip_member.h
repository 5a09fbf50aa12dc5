// The image, <genDir>/<version>/<platform>.gz: one gzip member (RFC 1952)
// as the publisher frames it. The compressor writes it; the checker reads
// it back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane {

// The ten header bytes: magic, DEFLATE, no flags, modification time 0 (so the
// same input always gives the same image), no extra flags, unknown system.
inline constexpr uint8_t kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

// The trailer: the CRC-32 of the content and its length modulo 2^32, each
// four bytes, little-endian.
inline constexpr size_t kGzipTrailerSize = 8;

}  // namespace quorvane
