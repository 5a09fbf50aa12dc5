#include "store_settings.h"

#include "paths.h"
#include "sys.h"

namespace quorvane {

namespace {

// A carriage return is dropped at the end only, so files with Windows line endings read the same.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool bucketNameFits(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  return true;
}

// A shared file's text, "" when it is not there.
std::string sharedFile(const char* setting, std::string_view leaf) {
  // A path set in the environment is used as it stands, with no fallback to the home directory. A
  // file that can't be read gives "" just like a missing one.
  std::string path = environmentValue(setting);
  if (path.empty()) {
    std::string home = environmentValue("HOME");
    if (home.empty()) home = environmentValue("USERPROFILE");
    if (home.empty()) return "";
    path = joinPath({home, ".aws", leaf});
  }
  std::string text, err;
  return readSmallFile(path, 1 << 20, &text, &err) ? text : "";
}

// The keys from the credentials file's profile, where the environment
// gives none.
bool readSharedCredentials(const std::string& profile, bool named, StoreSettings* s,
                           std::string* why) {
  const std::string text = sharedFile("AWS_SHARED_CREDENTIALS_FILE", "credentials");
  const bool found = sharedFileValue(text, profile, "aws_access_key_id", &s->accessKey);
  sharedFileValue(text, profile, "aws_secret_access_key", &s->secretKey);
  sharedFileValue(text, profile, "aws_session_token", &s->sessionToken);
  // A missing profile is an error only when AWS_PROFILE asked for it; without a "default" profile
  // the keys simply stay empty.
  if (!found && named) {
    *why =
        "AWS_PROFILE names the profile " + profile + ", which the credentials file does not hold";
    return false;
  }
  return true;
}

}  // namespace

bool isStoreUrl(std::string_view text) {
  return text.starts_with("s3://");
}

bool parseStoreUrl(std::string_view url, StoreAddress* address, std::string* why) {
  std::string_view rest = url.substr(5);
  const size_t slash = rest.find('/');
  address->bucket = std::string(rest.substr(0, slash));
  address->prefix.clear();
  if (!bucketNameFits(address->bucket)) {
    *why = "names no bucket S3 takes (3 to 63 of a-z, 0-9, '.' and '-')";
    return false;
  }
  if (slash == std::string_view::npos) return true;
  rest.remove_prefix(slash + 1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  for (std::string_view part : pathComponents(rest, PathStyle::kPosix)) {
    if (part == ".." || !plainNameReason(part).empty()) {
      *why = "holds a prefix that is not a path of plain names";
      return false;
    }
    if (!address->prefix.empty()) address->prefix += '/';
    address->prefix += part;
  }
  return true;
}

// The first match wins, and `value` is left untouched when there is none, which lets callers keep
// an earlier value.
bool sharedFileValue(std::string_view text, std::string_view section, std::string_view key,
                     std::string* value) {
  bool inSection = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    // A last line without a newline takes all the remaining text, so the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      inSection = trimmed(line.substr(1, line.size() - 2)) == section;
      continue;
    }
    // Splits at the first '=' only, so a value may hold more of them: "k = ab=cd" gives "ab=cd".
    const size_t eq = line.find('=');
    if (!inSection || eq == std::string_view::npos || trimmed(line.substr(0, eq)) != key) continue;
    *value = std::string(trimmed(line.substr(eq + 1)));
    return true;
  }
  return false;
}

bool readStoreSettings(StoreSettings* s, std::string* why) {
  const std::string named = environmentValue("AWS_PROFILE");
  const std::string profile = named.empty() ? "default" : named;
  s->accessKey = environmentValue("AWS_ACCESS_KEY_ID");
  s->secretKey = environmentValue("AWS_SECRET_ACCESS_KEY");
  s->sessionToken = environmentValue("AWS_SESSION_TOKEN");
  // The file is read only when both keys are missing. Half a pair from the environment is not
  // filled up from a profile, which could join keys of two accounts; it fails the check below.
  if (s->accessKey.empty() && s->secretKey.empty() &&
      !readSharedCredentials(profile, !named.empty(), s, why))
    return false;
  if (s->accessKey.empty() != s->secretKey.empty()) {
    *why = s->accessKey.empty()
               ? "a secret access key is set without its access key id"
               : "the access key id " + s->accessKey + " is set without its secret";
    return false;
  }
  s->region = environmentValue("AWS_REGION");
  if (s->region.empty()) s->region = environmentValue("AWS_DEFAULT_REGION");
  if (s->region.empty()) {
    const std::string config = sharedFile("AWS_CONFIG_FILE", "config");
    // The config file titles its sections "[profile name]" except for "[default]", while the
    // credentials file uses the bare name.
    if (!sharedFileValue(config, profile == "default" ? profile : "profile " + profile, "region",
                         &s->region))
      s->region = "us-east-1";
  }
  s->endpoint = environmentValue("AWS_ENDPOINT_URL");
  if (s->endpoint.empty()) s->endpoint = "https://s3." + s->region + ".amazonaws.com";
  while (!s->endpoint.empty() && s->endpoint.back() == '/') s->endpoint.pop_back();
  return true;
}

}  // namespace quorvane
