/*
 * Decodes one UTF-8 sequence at a time, encodes code points and escapes text for a terminal. The
 * escaper walks its input with the decoder, copying printable sequences whole and writing the
 * others byte by byte in hex. The decoder returns 0 where nothing valid starts, and the caller
 * must then choose its own step forward; the escaper takes one byte.
 */
#include "utf8.h"

#include <algorithm>

namespace quorvane {

size_t utf8Sequence(std::string_view text, size_t i, uint32_t* rune) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
  const size_t left = text.size() - i;
  // This byte is read before any length check, so `i` must be less than text.size().
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  // The lead byte sets the length and the range of the second byte; the bounds
  // on the second byte rule out overlong forms, surrogates and values past U+10FFFF.
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;
  uint32_t value;
  // 0xC0 and 0xC1 are left out, as they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Tested before the loop, so a sequence cut short is never read past the end.
  if (left < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const uint8_t b = byte(k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    // For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  *rune = value;
  return len;
}

void appendUtf8(std::string* out, uint32_t rune) {
  if (rune < 0x80) {
    *out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    *out += static_cast<char>(0xC0 | rune >> 6);
    *out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    *out += static_cast<char>(0xE0 | rune >> 12);
    *out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | rune >> 18);
    *out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    const size_t len = utf8Sequence(text, i, &rune);
    // A C1 control such as U+0085 is valid UTF-8 but still escaped, as "\xc2\x85".
    if (len > 0 && rune >= 0x20 && rune != 0x7f && !(rune >= 0x80 && rune <= 0x9f)) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    // A control character or a stray byte: each of its bytes escaped.
    for (size_t k = 0; k < std::max<size_t>(len, 1); ++k) {
      const auto b = static_cast<uint8_t>(text[i + k]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    // A stray byte has length 0; without the minimum of 1 the loop would not advance.
    i += std::max<size_t>(len, 1);
  }
  return out;
}

}  // namespace quorvane
