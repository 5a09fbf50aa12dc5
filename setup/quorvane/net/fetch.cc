// What fetching is the same for with or without an HTTP client.
#include "fetch.h"

namespace quorvane {

std::string Fetched::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers)
    if (name == lowerName) return value;
  return "";
}

std::string urlOf(std::string_view base, const std::vector<std::string_view>& names) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  for (std::string_view name : names) {
    url += '/';
    for (const char c : name) {
      const auto b = static_cast<uint8_t>(c);
      if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~') {
        url += c;
      } else {
        url += '%';
        url += kHex[b >> 4];
        url += kHex[b & 15];
      }
    }
  }
  return url;
}

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != prefix[i]) return false;
  return true;
}

}  // namespace

bool isHttpUrl(std::string_view text) {
  return startsWithNoCase(text, "http://") || startsWithNoCase(text, "https://");
}

bool splitUrl(std::string_view url, UrlParts* parts, std::string* why) {
  const size_t colon = url.find(':');
  const std::string scheme(url.substr(0, colon));
  std::string rest(url.substr(colon));
  if (const size_t hash = rest.find('#'); hash != std::string::npos) {
    *why = "holds a fragment (#...), which names no file on a server";
    return false;
  }
  std::string query;
  if (const size_t mark = rest.find('?'); mark != std::string::npos) {
    query = rest.substr(mark);
    rest.resize(mark);
  }
  parts->base.clear();
  for (char c : scheme) parts->base += lower(c);
  parts->base += rest;
  parts->query = query;
  parts->shownQuery = query.empty() ? "" : "?***";
  // "scheme://user:password@host/...": the part before "@" in the authority.
  const size_t authority = parts->base.find("://") + 3;
  const size_t end = std::min(parts->base.find('/', authority), parts->base.size());
  const size_t at = parts->base.rfind('@', end);
  parts->shown = parts->base;
  if (at != std::string::npos && at >= authority)
    parts->shown.replace(authority, at - authority, "***");
  return true;
}

}  // namespace quorvane
