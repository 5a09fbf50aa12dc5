// Any text written as a JSON string must parse back, as JSON, to the text's
// valid characters, with U+FFFD for each byte that is not valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "json.h"
#include "utf8.h"

using namespace quorvane;

namespace {

// The range of c picks one to four bytes: the lead byte holds the top bits and each later byte six
// more. U+20AC takes three, E2 82 AC. Surrogate halves would be encoded too, so the caller has to
// refuse them first.
void putUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | c >> 6);
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | c >> 12);
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | c >> 18);
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A strict reader of one JSON string (RFC 8259) that must fill all of `s`.
std::optional<std::string> parseJsonString(const std::string& s) {
  // The size test comes first because a lone quote is both front and back of its text.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  const size_t end = s.size() - 1;
  auto hex4 = [&](size_t at) -> std::optional<uint32_t> {
    if (at + 4 > end) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return std::nullopt;
    }
    return v;
  };
  while (i < end) {
    const unsigned char c = s[i];
    // A bare quote here would have closed the string early, and JSON wants control characters
    // escaped.
    if (c == '"' || c < 0x20) return std::nullopt;
    if (c != '\\') {
      // Bytes from 0x80 up are copied unchecked; bad UTF-8 let through by the writer shows up when
      // the result is compared with the expected text.
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A backslash just before the closing quote escapes nothing inside the string.
    if (i + 1 >= end) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto v = hex4(i);
        if (!v) return std::nullopt;
        i += 4;
        uint32_t code = *v;
        if (code >= 0xD800 && code < 0xDC00) {  // a surrogate pair
          if (i + 2 > end || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
          auto low = hex4(i + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          i += 6;
        } else if (code >= 0xDC00 && code < 0xE000) {
          // A low half with no high half before it stands for no character.
          return std::nullopt;
        }
        putUtf8(&out, code);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string json;
  appendJsonString(&json, text);

  // The text's valid characters, each invalid byte replaced.
  std::string want;
  // A length of 0 marks an invalid byte. Stepping over just that byte gives one U+FFFD per bad
  // byte and lets a valid sequence right after it still count.
  for (size_t i = 0; i < text.size();) {
    uint32_t rune;
    const size_t len = utf8Sequence(text, i, &rune);
    if (len == 0) {
      want += "\xEF\xBF\xBD";
      ++i;
    } else {
      want.append(text, i, len);
      i += len;
    }
  }
  const std::optional<std::string> back = parseJsonString(json);
  if (!back || *back != want) abort();
  // Safe inside HTML: no raw <, > or &.
  if (json.find_first_of("<>&") != std::string::npos) abort();
  return 0;
}
