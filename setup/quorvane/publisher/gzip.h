// The compressed release image: one gzip member (RFC 1952) holding the input,
// compressed on every core.
//
// The input is cut into chunks of kGzipChunkSize bytes. Worker threads
// compress the chunks independently at kGzipLevel and make each result
// joinable (see deflate_walk.h); the results, in input order, form one
// DEFLATE stream that kDeflateEndBlock closes. Chunks never depend on the
// number of workers, so the image is the same bytes on every machine.
//
// The input is read on the calling thread while the workers compress what has
// arrived. One more thread passes every chunk, in order, to the CRC-32 and to
// the caller's sink (the publisher hashes there), and another hands the
// compressed chunks, in order, to the caller's writer as soon as each and
// those before it are done, then frees them: memory stays bounded however
// large the input and its image, and the image is written while the rest is
// still being compressed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "gzip_member.h"

namespace quorvane {

// DEFLATE level of the image, on the usual 0 to 9 scale.
inline constexpr int kGzipLevel = 6;

// Large enough that a chunk's fresh start costs little ratio, small enough to
// keep every core busy on inputs of a few megabytes.
inline constexpr size_t kGzipChunkSize = size_t{2} << 20;

// Fills `buf` from the input and sets `got`; `got` below buf.size() means the
// input has ended.
using ReadChunk = std::function<bool(std::span<uint8_t> buf, size_t* got, std::string* err)>;

// Sees every chunk of the input, in order.
using ChunkSink = std::function<void(std::span<const uint8_t> chunk)>;

// Takes the next bytes of the gzip member; false, with `err`, when they can't
// be written.
using WriteMember = std::function<bool(std::span<const uint8_t> bytes, std::string* err)>;

struct GzipSettings {
  size_t chunkSize = kGzipChunkSize;
  unsigned workers = 0;  // 0: one per core
};

enum class GzipResult {
  kDone,
  kReadFailed,  // `err` holds the read's error
  kFailed,      // `err` holds the writer's error, or the compressor's: out of memory, or a bug
};

// Reads the whole input with `read` and passes its gzip member, in order, to
// `write`.
GzipResult gzipStream(const ReadChunk& read, const ChunkSink& sink, const WriteMember& write,
                      const GzipSettings& settings, std::string* err);

}  // namespace quorvane
