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
//
// Read back, a stream of several blocks is split the same way: its blocks
// are found by their 48-bit start markers, each put under a header and an
// end of its own, and decoded apart, on several cores, in order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bzip2_decoder.h"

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

// The one-block streams that make up the whole stream `stream`, in order.
// False when `stream` is not one stream whose blocks can be told apart with
// certainty (a start marker's bits may also occur inside a block; the
// blocks' checksums, folded, must give the stream's); such a stream is
// decoded whole, as libbz2 reads it.
bool splitBzip2(std::span<const uint8_t> stream, std::vector<std::vector<uint8_t>>* parts);

// Decodes one-block streams in order, each on one of up to `threads`
// threads as soon as it is at most `threads` blocks past the one being read;
// a block's content is read as it is decoded, a piece at a time, each
// block's decoder waiting while a few of its pieces are unread, and a block
// whose content passes `maxBytes` is a problem.
class Bzip2Reader {
 public:
  Bzip2Reader(std::vector<std::vector<uint8_t>> parts, unsigned threads, uint64_t maxBytes);
  Bzip2Reader(const Bzip2Reader&) = delete;
  Bzip2Reader& operator=(const Bzip2Reader&) = delete;
  ~Bzip2Reader();

  // The next bytes of the content into `out`: all of it, or less (`got`) at
  // its end. False, with `err`, when a block is no bzip2 block or too long.
  bool read(std::span<uint8_t> out, size_t* got, std::string* err);

 private:
  struct Block {
    std::vector<uint8_t> stream;
    std::vector<Bzip2Piece> content;  // decoded so far; those read are empty
    std::string problem;
    bool done = false;
  };
  void work();
  // Decodes block `k`, `lock` (on mutex_) held on entry and on return but
  // let go meanwhile; `paced`: waiting while its pieces wait unread.
  void decode(size_t k, std::unique_lock<std::mutex>& lock, bool paced);

  // Pieces of a block made and not yet read, at most; buffers of pieces
  // read kept for the decoders' next pieces, at most.
  static constexpr size_t kUnreadPieces = 2;
  static constexpr size_t kSparePieces = 4;

  std::vector<Block> blocks_;
  std::vector<std::unique_ptr<uint8_t[]>> spares_;
  const unsigned ahead_;
  const uint64_t maxBytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t next_ = 0;     // the next block to decode
  size_t reading_ = 0;  // the block being read
  size_t chunk_ = 0;    // the piece of its content being read
  size_t readAt_ = 0;   // in that piece
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvane
