/*
 * Writes a manifest record as text by setting fixed literals around escaped strings, and reads one
 * back by cutting the same literals off its front in the same order. It does no general JSON
 * parsing, so a moved member or an extra blank is refused. manifestText() and checkManifestText()
 * each spell the layout out: a literal changed in one must change in the other.
 */
#include "manifest.h"

#include <algorithm>
#include <vector>

#include "base64.h"
#include "json.h"
#include "sys.h"

namespace quorvane {

namespace {

// Moves `text` past the prefix on a match and leaves it as it was otherwise.
bool takePrefix(std::string_view* text, std::string_view prefix) {
  if (!text->starts_with(prefix)) return false;
  text->remove_prefix(prefix.size());
  return true;
}

bool decodeBase64Digest(std::string_view text, Sha256Digest* digest) {
  std::vector<uint8_t> bytes;
  if (!decodeBase64(text, &bytes) || bytes.size() != digest->size()) return false;
  std::copy(bytes.begin(), bytes.end(), digest->begin());
  return true;
}

// Reads text[k] with no bounds check, so the caller must know that the range lies inside `text`. A
// sign or a blank is refused like a letter.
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
  // The length comes first: the indexing after it relies on 19 characters being there.
  return t.size() == 19 && t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' &&
         t[16] == ':' && isDigits(t, 0, 4, 0, 9999) && isDigits(t, 5, 2, 1, 12) &&
         isDigits(t, 8, 2, 1, 31) && isDigits(t, 11, 2, 0, 23) && isDigits(t, 14, 2, 0, 59) &&
         isDigits(t, 17, 2, 0, 60);
}

}  // namespace

std::string formatUpdateTime(std::time_t when) {
  const std::tm local = localTime(when);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string manifestText(const current& c) {
  std::string text = "{\n    \"Version\": ";
  appendJsonString(&text, c.Version);
  text += ",\n    \"Sha256\": ";
  appendJsonString(&text, base64(c.Sha256));
  text += ",\n    \"Desc\": ";
  appendJsonString(&text, c.Desc);
  text += ",\n    \"UpdateTime\": ";
  appendJsonString(&text, c.UpdateTime);
  text += "\n}";
  return text;
}

// Fills `manifest` as it goes, so after a problem it may hold some of the members.
std::string checkManifestText(std::string_view text, current* manifest) {
  std::string sha;
  if (!takePrefix(&text, "{\n    \"Version\": ")) return "not a manifest: no \"Version\" first";
  if (!readJsonString(&text, &manifest->Version)) return "\"Version\" is no string as written";
  if (!takePrefix(&text, ",\n    \"Sha256\": ")) return "not a manifest: no \"Sha256\" second";
  if (!readJsonString(&text, &sha)) return "\"Sha256\" is no string as written";
  if (!takePrefix(&text, ",\n    \"Desc\": ")) return "not a manifest: no \"Desc\" third";
  if (!readJsonString(&text, &manifest->Desc)) return "\"Desc\" is no string as written";
  if (!takePrefix(&text, ",\n    \"UpdateTime\": "))
    return "not a manifest: no \"UpdateTime\" fourth";
  if (!readJsonString(&text, &manifest->UpdateTime))
    return "\"UpdateTime\" is no string as written";
  // An equality, not a prefix: one line break after the brace is already too much.
  if (text != "\n}") return "not a manifest: something other than \"\\n}\" after its fourth member";
  if (!decodeBase64Digest(sha, &manifest->Sha256))
    return "\"Sha256\" is not the Base64 of 32 bytes: " + sha;
  if (!isUpdateTime(manifest->UpdateTime))
    return "\"UpdateTime\" is not of the form YYYY-MM-DD hh:mm:ss: " + manifest->UpdateTime;
  return "";
}

}  // namespace quorvane
