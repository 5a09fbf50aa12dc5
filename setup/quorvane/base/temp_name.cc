/*
 * Builds and recognises the names of scratch files and journals. One maker and one matcher share
 * the alphabet and the random length, and each public pair passes both the same prefix and suffix,
 * so a changed constant alters what is made and what is found together.
 */
#include "temp_name.h"

namespace quorvane {

namespace {

constexpr std::string_view kPrefix = ".quorvane-";
constexpr std::string_view kUpdatePrefix = ".quorvane-update-";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// False for empty text, so a name with nothing where its number belongs is not taken for an old
// temporary.
bool allOf(std::string_view text, std::string_view chars) {
  return !text.empty() && text.find_first_not_of(chars) == std::string_view::npos;
}

constexpr std::string_view kJournalSuffix = ".journal";

std::string randomName(const std::array<uint8_t, kTempRandomChars>& random, std::string_view suffix,
                       std::string_view prefix = kPrefix) {
  std::string name(prefix);
  // The remainder keeps the index within the 62 characters: byte 65 gives 65 % 62 = 3, "D".
  for (uint8_t b : random) name += kAlphabet[b % kAlphabet.size()];
  name += suffix;
  return name;
}

// Whether `name` is `prefix`, kTempRandomChars of kAlphabet, then `suffix`.
bool isRandomName(std::string_view name, std::string_view suffix,
                  std::string_view prefix = kPrefix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  name.remove_prefix(prefix.size());
  // Tested before the suffix is cut, so that prefix and suffix can't overlap. An update's scratch
  // name also starts with kPrefix, but leaves 23 characters here where a temporary leaves 16, so
  // it is no temporary.
  if (name.size() != kTempRandomChars + suffix.size()) return false;
  name.remove_suffix(suffix.size());
  return allOf(name, kAlphabet);
}

}  // namespace

std::string temporaryName(const std::array<uint8_t, kTempRandomChars>& random) {
  return randomName(random, kSuffix);
}

std::string journalName(const std::array<uint8_t, kTempRandomChars>& random) {
  return randomName(random, kJournalSuffix);
}

bool isJournalName(std::string_view name) {
  return isRandomName(name, kJournalSuffix);
}

std::string updateScratchName(const std::array<uint8_t, kTempRandomChars>& random) {
  return randomName(random, kSuffix, kUpdatePrefix);
}

bool isUpdateScratchName(std::string_view name) {
  return isRandomName(name, kSuffix, kUpdatePrefix);
}

bool isTemporaryName(std::string_view name) {
  // The length test also keeps the subtraction below from wrapping: ".tmp" alone passes the other
  // two tests.
  if (name.size() <= 1 + kSuffix.size() || !name.starts_with('.') || !name.ends_with(kSuffix))
    return false;
  if (isRandomName(name, kSuffix)) return true;
  // Older versions: ".<name>.json.<pid>.tmp" and ".<name>.gz.<pid>.tmp".
  std::string_view rest = name.substr(1, name.size() - 1 - kSuffix.size());
  // ".app.json.4711.tmp" has become "app.json.4711": the digits after the last dot go, and
  // "app.json" must end in an extension with something before it.
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || !allOf(rest.substr(dot + 1), "0123456789")) return false;
  rest = rest.substr(0, dot);
  for (std::string_view ext : {std::string_view(".json"), std::string_view(".gz")})
    if (rest.size() > ext.size() && rest.ends_with(ext)) return true;
  return false;
}

}  // namespace quorvane
