// bzip2 streams (libbz2, level 9) made on several cores, byte for byte the
// stream one compressor makes of the same bytes.
//
// A bzip2 stream is a 4-byte header, then blocks, each compressed on its own
// from at most 899,981 bytes of the input after its first run-length
// coding, then an end marker with a checksum of the blocks' checksums; the
// blocks are bit-aligned, one after the other. Which input bytes go into
// which block is found first, in one cheap pass that counts as the
// compressor does; the blocks are then compressed apart, each into a
// stream of its own, and their bits joined under one header and one end.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace quorvane {

// The bytes of a block to compress, read from any offset: `read(from, out)`
// fills `out` with bytes [from, from + out.size()).
struct ByteSource {
  uint64_t size = 0;
  std::function<void(uint64_t from, std::span<uint8_t> out)> read;
};

// A ByteSource for bytes in memory.
ByteSource bytesSource(std::span<const uint8_t> bytes);

// One bzip2 stream for each source, compressed on up to `threads` threads;
// false, with `err`, when memory runs out.
bool compressBzip2(std::span<const ByteSource> sources, unsigned threads,
                   std::vector<std::vector<uint8_t>>* streams, std::string* err);

}  // namespace quorvane
