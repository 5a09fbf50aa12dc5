// The manifest, <genDir>/<platform>.json: the record, its text as the
// publisher writes it, and that text read back.
//
// The text is one JSON object with the record's four members, in order,
// each on a line of its own indented by four blanks, every string escaped
// as appendJsonString() escapes it, the digest as the Base64 of its 32
// bytes, and no line break after the closing "}". Reading accepts a text
// only when it is, to the byte, what manifestText() writes for some record.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "sha256.h"

namespace quorvane {

// The manifest record; the field names are the manifest's keys.
struct current {
  std::string Version;
  Sha256Digest Sha256{};
  std::string Desc;
  std::string UpdateTime;  // local time, "YYYY-MM-DD hh:mm:ss"
};

// `when` in local time as "YYYY-MM-DD hh:mm:ss".
std::string formatUpdateTime(std::time_t when);

// The manifest's JSON text: four-space indent, no line break after the "}".
std::string manifestText(const current& c);

// What is wrong with `text` as a manifest; "" when it is one, and then
// `manifest` holds what it says.
std::string checkManifestText(std::string_view text, current* manifest);

}  // namespace quorvane
