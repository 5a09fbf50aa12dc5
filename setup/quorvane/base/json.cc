/*
 * Writes strings as JSON tokens and reads them back under a strict rule. The reader undoes the
 * escapes, passes the result to the writer and accepts the token only if both spellings match byte
 * for byte. What the writer chooses to escape therefore defines what the reader takes, so changing
 * an escape also makes tokens written earlier unreadable.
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
    if (len == 0) {
      appendUnicodeEscape(out, 0xFFFD);
      // Moves on by one byte only, so a valid sequence right after a bad byte is still found.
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

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The writer turns each byte that begins no UTF-8 sequence into \ufffd;
// reading it back as the byte 0xFF, which begins none either, makes the
// round trip exact, so writing `value` again must give the same token.
}  // namespace

// On failure `text` has not moved, but `value` may hold a partly decoded string.
bool readJsonString(std::string_view* text, std::string* value) {
  if (text->empty() || text->front() != '"') return false;
  value->clear();
  size_t i = 1;
  for (;;) {
    if (i >= text->size()) return false;
    const char c = (*text)[i];
    if (c == '"') break;
    if (c != '\\') {
      *value += c;
      ++i;
      continue;
    }
    if (i + 1 >= text->size()) return false;
    const char e = (*text)[i + 1];
    i += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        *value += e;
        break;
      case 'b':
        *value += '\b';
        break;
      case 'f':
        *value += '\f';
        break;
      case 'n':
        *value += '\n';
        break;
      case 'r':
        *value += '\r';
        break;
      case 't':
        *value += '\t';
        break;
      case 'u': {
        if (i + 4 > text->size()) return false;
        uint32_t rune = 0;
        for (int k = 0; k < 4; ++k) {
          const int h = hexValue((*text)[i + k]);
          if (h < 0) return false;
          rune = rune << 4 | static_cast<uint32_t>(h);
        }
        i += 4;
        if (rune == 0xFFFD)
          *value += '\xff';
        else
          appendUtf8(value, rune);
        break;
      }
      default:
        return false;
    }
  }
  // i stands on the closing quote, so for "a" followed by a comma it is 2 and the token is three
  // characters long.
  const std::string_view token = text->substr(0, i + 1);
  std::string again;
  appendJsonString(&again, *value);
  if (again != token) return false;
  text->remove_prefix(token.size());
  return true;
}

}  // namespace quorvane
