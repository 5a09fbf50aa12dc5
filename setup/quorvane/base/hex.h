// Bytes as lower-case hexadecimal digits, two a byte, and back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

std::string hexText(std::span<const uint8_t> bytes);

// The bytes that `text` spells in lower-case hexadecimal; false when it
// spells none (an odd length, another character).
bool parseHex(std::string_view text, std::vector<uint8_t>* bytes);

}  // namespace quorvane
