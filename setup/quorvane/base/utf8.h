// UTF-8 both ways, and text made fit to print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

// The length of the valid UTF-8 sequence that starts at text[i], storing its
// code point in `rune`; 0 when the byte there does not begin one. Overlong
// forms, surrogates (U+D800..U+DFFF) and values above U+10FFFF are invalid.
size_t utf8Sequence(std::string_view text, size_t i, uint32_t* rune);

// Appends the UTF-8 encoding of the code point `rune` (at most U+10FFFF).
void appendUtf8(std::string* out, uint32_t rune);

// `text` fit to print on a terminal as one line whatever it holds: control
// characters (C0, DEL and C1, line breaks and escapes among them) and bytes
// that begin no valid UTF-8 sequence become "\xHH", one per byte; the rest
// stays as it is.
std::string printable(std::string_view text);

}  // namespace quorvane
