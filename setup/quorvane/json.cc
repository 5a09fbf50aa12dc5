/*
 * Writes JSON string literals and Base64. The same input always gives the same characters, and
 * manifest_check.cc relies on that when it encodes a value again to compare.
 */
#include "json.h"

#include "utf8.h"

namespace quorvane {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string* out, uint32_t code) {
  *out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) *out += kHex[(code >> shift) & 0xF];
}

}  // namespace

void appendJsonString(std::string* out, std::string_view text) {
  *out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '"':
        *out += "\\\"";
        ++i;
        continue;
      case '\\':
        *out += "\\\\";
        ++i;
        continue;
      case '\n':
        *out += "\\n";
        ++i;
        continue;
      case '\r':
        *out += "\\r";
        ++i;
        continue;
      case '\t':
        *out += "\\t";
        ++i;
        continue;
      // Escaped so that the JSON can stand inside HTML without being read as markup.
      case '<':
      case '>':
      case '&':
        appendUnicodeEscape(out, static_cast<uint8_t>(c));
        ++i;
        continue;
      default:
        break;
    }
    uint32_t rune;
    const size_t len = utf8Sequence(text, i, &rune);
    // Replaces a single byte and resumes at the next, so a valid sequence right after a bad byte
    // survives.
    if (len == 0) {
      appendUnicodeEscape(out, 0xFFFD);
      ++i;
    } else if (rune < 0x20 || rune == 0x2028 || rune == 0x2029) {
      appendUnicodeEscape(out, rune);
      i += len;
    } else {
      out->append(text.substr(i, len));
      i += len;
    }
  }
  *out += '"';
}

std::string base64(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 32 bytes give 34 / 3 = 11 groups, 44 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
  }
  const size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==", two bytes give three and "=".
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

}  // namespace quorvane
