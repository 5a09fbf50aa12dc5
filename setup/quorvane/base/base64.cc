/*
 * Turns each three bytes into four characters, and back again by finding each character's position
 * in the same table. The decoder ends by encoding its own result and comparing, so a change to
 * either function changes what the other accepts. When decoding fails, the output can still hold
 * bytes decoded before the failure.
 */
#include "base64.h"

namespace quorvane {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // A single leftover byte 0xFF makes v 0xFF0000, so the indexes are 63 and 48 and the text is
    // "/w==".
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

bool decodeBase64(std::string_view text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (text.size() % 4 != 0) return false;
  uint32_t bits = 0;
  int have = 0;
  size_t padding = 0;
  for (const char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos || padding > 0) return false;
    // Older bits fall off the top without effect: at most 12 are pending.
    bits = bits << 6 | static_cast<uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      bytes->push_back(static_cast<uint8_t>(bits >> have));
    }
  }
  // Written again, the same text: this also rules out stray padding and
  // bits set past the last byte.
  return padding <= 2 && base64(*bytes) == text;
}

}  // namespace quorvane
