// What fetching is the same for with or without an HTTP client.
#include "fetch.h"

namespace quorvane {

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

}  // namespace quorvane
