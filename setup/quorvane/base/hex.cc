/*
 * Maps bytes to and from hexadecimal through one digit string, where a digit's position is its
 * value; upper-case digits are absent from it and so refused.
 */
#include "hex.h"

namespace quorvane {

namespace {
constexpr std::string_view kHexDigits = "0123456789abcdef";
}

std::string hexText(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

bool parseHex(std::string_view text, std::vector<uint8_t>* bytes) {
  // Cleared even on failure; a bad digit leaves the bytes decoded before it.
  bytes->clear();
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const size_t hi = kHexDigits.find(text[i]), lo = kHexDigits.find(text[i + 1]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return false;
    bytes->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace quorvane
