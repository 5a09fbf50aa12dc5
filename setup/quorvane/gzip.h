// The compressed release image: one gzip member (RFC 1952) holding the input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorvane {

// The ten header bytes: magic, DEFLATE, no flags, modification time 0 (so the
// same input always gives the same image), no extra flags, unknown system.
inline constexpr uint8_t kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

// DEFLATE level of the image, on the usual 0 to 9 scale.
inline constexpr int kGzipLevel = 6;

// Builds the whole gzip member of `data` in `image`: header, one DEFLATE
// stream at kGzipLevel, CRC-32 and length modulo 2^32, least significant byte first.
bool gzipImage(std::span<const uint8_t> data, std::vector<uint8_t>* image, std::string* err);

}  // namespace quorvane
