// Reading a manifest back: a text is a manifest only when it is, to the
// byte, what the publisher writes (see manifestText()): the four members in
// their order and layout, every string escaped as the JSON writer escapes
// it, the digest as 44 characters of Base64 for 32 bytes, the time as
// "YYYY-MM-DD hh:mm:ss".
#pragma once

#include <string>
#include <string_view>

#include "sha256.h"

namespace quorvane {

struct ReadManifest {
  std::string version;
  Sha256Digest digest{};
  std::string desc;
  std::string updateTime;
};

// What is wrong with `text` as a manifest; "" when it is one, and then
// `manifest` holds what it says.
std::string checkManifestText(std::string_view text, ReadManifest* manifest);

}  // namespace quorvane
