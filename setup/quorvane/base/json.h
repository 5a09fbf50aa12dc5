// JSON strings as the manifest holds them, written and read back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

// Appends `text` as a JSON string, quotes included. Escapes '"' and '\\',
// writes \n, \r and \t for those, \u00XX for every other byte below 0x20 and for
// '<', '>' and '&' (so the text is safe inside HTML too), \u2028 and \u2029 for
// those line separators, and \ufffd for each byte that does not begin a valid
// UTF-8 sequence. Everything else is copied.
void appendJsonString(std::string* out, std::string_view text);

// Reads the JSON string at the front of `text` and moves past it. True when
// it is exactly what appendJsonString() writes for some text, which is then
// in `value`.
bool readJsonString(std::string_view* text, std::string* value);

}  // namespace quorvane
