// Standard Base64 (RFC 4648, with "+", "/" and "=" padding), both ways.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

std::string base64(std::span<const uint8_t> bytes);

// The bytes that `text` encodes, when it is exactly what base64() writes for
// them: padded, and the bits past the last byte zero. False otherwise.
bool decodeBase64(std::string_view text, std::vector<uint8_t>* bytes);

}  // namespace quorvane
