/*
 * Takes a manifest apart from front to back: each step removes what it recognised from the view,
 * until only the closing "\n}" may remain. Strings and the digest are decoded loosely and then
 * encoded again with the writer's own functions. Comparing the two rejects other spellings of the
 * same value without a rule for each. The digest and the time are judged once the layout has
 * proved right.
 */
#include "manifest_check.h"

#include "json.h"

namespace quorvane {

namespace {

// Takes capitals as well, though the writer uses lowercase; the comparison in readWrittenString()
// turns those down.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string* out, uint32_t rune) {
  if (rune < 0x80) {
    *out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    *out += static_cast<char>(0xC0 | rune >> 6);
    *out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | rune >> 12);
    *out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

// Reads the JSON string at the front of `text` and moves past it. True when
// it is exactly what appendJsonString() writes for some text, which is then
// in `value`. The writer turns each byte that begins no UTF-8 sequence into
// \ufffd; reading it back as the byte 0xFF, which begins none either, makes
// the round trip exact, so writing `value` again must give the same token.
bool readWrittenString(std::string_view* text, std::string* value) {
  // `text` moves only on success, whereas `value` may hold a partial string after a failure.
  if (text->empty() || text->front() != '"') return false;
  value->clear();
  size_t i = 1;
  for (;;) {
    if (i >= text->size()) return false;
    const char c = (*text)[i];
    if (c == '"') break;
    // Raw control characters are let through at this point. The writer would have escaped them, so
    // the comparison at the end fails.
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
  // `i` is at the closing quote, so the token includes both quotes.
  const std::string_view token = text->substr(0, i + 1);
  std::string again;
  appendJsonString(&again, *value);
  if (again != token) return false;
  text->remove_prefix(token.size());
  return true;
}

bool takePrefix(std::string_view* text, std::string_view prefix) {
  if (!text->starts_with(prefix)) return false;
  text->remove_prefix(prefix.size());
  return true;
}

bool decodeBase64Digest(std::string_view text, Sha256Digest* digest) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 32 bytes take 43 characters and one '='. A second '=' would mean 31 bytes.
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') return false;
  uint32_t bits = 0;
  int have = 0;
  size_t out = 0;
  for (char c : text.substr(0, 43)) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return false;
    // Only the lowest `have` bits still count; older ones are shifted out at the top. Two
    // characters bring 12 bits: one byte is stored and 4 bits wait. All 43 bring 258 bits, which
    // is 32 bytes and 2 bits unused.
    bits = bits << 6 | static_cast<uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      if (out < digest->size()) (*digest)[out] = static_cast<uint8_t>(bits >> have);
      ++out;
    }
  }
  // The encoding of 32 bytes, the unused bits zero: written again, the same.
  return out == digest->size() && base64(*digest) == text;
}

// Does not check the length itself: the caller must know that from + count lies within `text`.
bool isDigits(std::string_view text, size_t from, size_t count, int min, int max) {
  int value = 0;
  for (size_t k = from; k < from + count; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
    value = value * 10 + (text[k] - '0');
  }
  return value >= min && value <= max;
}

// "YYYY-MM-DD hh:mm:ss" (a leap second allowed).
bool isUpdateTime(std::string_view t) {
  // The size is tested first, which keeps every index after it in range.
  return t.size() == 19 && t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' &&
         t[16] == ':' && isDigits(t, 0, 4, 0, 9999) && isDigits(t, 5, 2, 1, 12) &&
         isDigits(t, 8, 2, 1, 31) && isDigits(t, 11, 2, 0, 23) && isDigits(t, 14, 2, 0, 59) &&
         isDigits(t, 17, 2, 0, 60);
}

}  // namespace

// Fills `manifest` as it goes, so its contents mean something only when "" is returned.
std::string checkManifestText(std::string_view text, ReadManifest* manifest) {
  std::string sha;
  if (!takePrefix(&text, "{\n    \"Version\": ")) return "not a manifest: no \"Version\" first";
  if (!readWrittenString(&text, &manifest->version)) return "\"Version\" is no string as written";
  if (!takePrefix(&text, ",\n    \"Sha256\": ")) return "not a manifest: no \"Sha256\" second";
  if (!readWrittenString(&text, &sha)) return "\"Sha256\" is no string as written";
  if (!takePrefix(&text, ",\n    \"Desc\": ")) return "not a manifest: no \"Desc\" third";
  if (!readWrittenString(&text, &manifest->desc)) return "\"Desc\" is no string as written";
  if (!takePrefix(&text, ",\n    \"UpdateTime\": "))
    return "not a manifest: no \"UpdateTime\" fourth";
  if (!readWrittenString(&text, &manifest->updateTime))
    return "\"UpdateTime\" is no string as written";
  // Compares all that is left, so a fifth member or even a final newline is refused.
  if (text != "\n}") return "not a manifest: something other than \"\\n}\" after its fourth member";
  if (!decodeBase64Digest(sha, &manifest->digest))
    return "\"Sha256\" is not the Base64 of 32 bytes: " + sha;
  if (!isUpdateTime(manifest->updateTime))
    return "\"UpdateTime\" is not of the form YYYY-MM-DD hh:mm:ss: " + manifest->updateTime;
  return "";
}

}  // namespace quorvane
