// Recognising UTF-8, shared by the writers that escape text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvane {

// The length of the valid UTF-8 sequence that starts at text[i], storing its
// code point in `rune`; 0 when the byte there does not begin one. Overlong
// forms, surrogates (U+D800..U+DFFF) and values above U+10FFFF are invalid.
size_t utf8Sequence(std::string_view text, size_t i, uint32_t* rune);

}  // namespace quorvane
