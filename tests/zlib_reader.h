// zlib's inflate as an independent reader of what the tool compresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorvane::testkit {

// Inflates `data` with zlib (`windowBits` as inflateInit2 takes it: -15 for a
// raw DEFLATE stream, 31 for one gzip member). Nothing unless `data` is
// exactly one complete stream, or when the output would pass `limit` bytes.
std::optional<std::string> zlibInflate(std::span<const uint8_t> data, int windowBits,
                                       size_t limit = SIZE_MAX);

}  // namespace quorvane::testkit
