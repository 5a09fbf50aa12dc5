/*
 * Inflates a buffer in memory through a 32 KiB window of output at a time, and returns the
 * gathered text only if the stream ends exactly where the input does.
 */
#include "zlib_reader.h"

#include <zlib.h>

namespace quorvane::testkit {

std::optional<std::string> zlibInflate(std::span<const uint8_t> data, int windowBits,
                                       size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[1 << 15];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK && out.size() <= limit);
  // Input left over, such as a second gzip member, counts as failure.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace quorvane::testkit
