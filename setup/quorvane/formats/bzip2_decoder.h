// Decoding a bzip2 stream, faster than libbz2 where patches spend their
// time: long runs of equal bytes come out a run at a time, and checksums
// are taken over whole pieces of content rather than a byte at a time.
//
// A stream is "BZh" and a level digit, then blocks, each:
//   a 48-bit start marker, the block's CRC-32 (most significant bit first),
//   a "randomised" bit, the 24-bit row of the original in the sorted order;
//   which of the 256 byte values occur (a 16-bit map of 16-value ranges,
//   then a 16-bit map for each range marked);
//   2 to 6 Huffman tables, the table chosen for each 50 symbols (in
//   move-to-front order, unary-coded), each table's code lengths (a 5-bit
//   start, then steps of one up or down, every length 1 to 20);
//   the symbols: runs of the front byte (RUNA and RUNB, a bijective base-2
//   count), move-to-front positions, then the end of the block;
// then a 48-bit end marker and the stream's CRC, each block's folded in
// turn. A block's symbols are the last column of the sorted rotations of
// its content after run-length coding (4 to 255 equal bytes as 4 bytes and
// a count); the original row and the column give the content back.
//
// The input is hostile: every count, position and table is checked before
// it is used, codes must be whole prefix codes (as every compressor's are),
// and a block's and the stream's checksums must match. Blocks written with
// the long-retired randomisation (which no compressor of this century sets)
// are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace quorvane {

// A piece of decoded content.
struct Bzip2Piece {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
};

enum class Bzip2Result {
  kOk,
  kCorrupt,  // not a bzip2 stream, or one cut short or damaged
  kTooLong,  // the content passes the caller's limit
};

// The most content one piece holds.
inline constexpr size_t kBzip2PieceSize = size_t{256} << 10;

// A buffer of kBzip2PieceSize bytes for the next piece, one the caller is
// done with; null for a new one.
using Bzip2Spare = std::function<std::unique_ptr<uint8_t[]>()>;

// Decodes the bzip2 stream at the start of `stream` (bytes after its end are
// left alone), handing its content to `take` in pieces of at most
// kBzip2PieceSize as they are made, each filled in a buffer from `spare`
// where it gives one. Content is handed before the checksum that covers it
// is known to match: a caller keeps nothing of a stream that does not end in
// kOk. Pieces past `maxBytes` of content are not handed. Memory: a block's
// table of 4 bytes a symbol while its symbols are put in order, then a byte
// a symbol while their runs are written out, and one piece.
Bzip2Result decodeBzip2(std::span<const uint8_t> stream, uint64_t maxBytes,
                        const std::function<void(Bzip2Piece)>& take, const Bzip2Spare& spare = {});

}  // namespace quorvane
