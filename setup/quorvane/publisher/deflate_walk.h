// A reader of the DEFLATE block structure (RFC 1951), used to join streams
// that were compressed separately into one.
//
// A compressor that is given a piece of input ends its stream with a final
// block. To let another stream follow, the final block's BFINAL bit is cleared
// and, unless the block happens to end on a byte boundary, an empty stored
// block is added, which pads the stream to a whole byte. The next stream then
// starts on that byte; the whole joined stream ends with kDeflateEndBlock.
//
// Finding the final block's header means walking every block: block boundaries
// are bit positions known only after decoding each block's Huffman codes.
// This is the one piece of the tool that parses a compressed format, so it
// checks everything it reads and refuses any stream that is not exactly one
// well-formed DEFLATE stream of the given length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane {

// The most bytes makeJoinable() appends.
inline constexpr size_t kJoinSlack = 5;

// An empty final block with fixed Huffman codes, starting on a byte boundary:
// the end of a joined stream.
inline constexpr uint8_t kDeflateEndBlock[2] = {0x03, 0x00};

// Walks the stream in buf[0, length): it must be one complete DEFLATE stream
// whose final block ends in its last byte. Then clears the final block's
// BFINAL bit and appends an empty stored block when needed, so the stream ends
// on a byte boundary without a final block. `buf` must have room for
// kJoinSlack more bytes. Returns the new length, or 0 when the stream is
// malformed, truncated or longer than its final block.
size_t makeJoinable(std::span<uint8_t> buf, size_t length);

// Walks buf and tells whether it is exactly one complete DEFLATE stream.
bool isCompleteDeflateStream(std::span<const uint8_t> buf);

}  // namespace quorvane
