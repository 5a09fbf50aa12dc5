#include "gzip.h"

#include <libdeflate.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "deflate_walk.h"
#include "sys.h"

namespace quorvane {

namespace {

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

struct FreePages {
  void operator()(uint8_t* p) const { freePages(p); }
};
using PageBuffer = std::unique_ptr<uint8_t[], FreePages>;

struct Chunk {
  PageBuffer input;  // back to the pool once both the worker and the sink are done with it
  size_t size = 0;
  PageBuffer output;  // joinable DEFLATE stream of the input, freed once written
  size_t outputSize = 0;
  bool compressed = false;  // under the pipeline's mutex
  std::atomic<int> users{2};

  std::span<const uint8_t> data() const { return {input.get(), size}; }
};

// What the reader, the workers, the sink's thread and the writer share.
//
// Input buffers come from a pool of a few per worker and go back to it once a
// chunk is compressed and passed to the sink, so memory for the input stays
// bounded however large the input, and the pages of a recycled buffer are
// already mapped: fresh memory costs a page fault and zeroing per page.
//
// Who owns what:
// - The reader (the calling thread) fills a buffer it took with takeBuffer()
//   and hands the chunk over with add(); chunks_ only grows, in input order,
//   and a chunk stays where it is until the pipeline ends.
// - A chunk's input belongs to its worker and to the sink's thread together;
//   `users` counts them down, and the last one's release() puts the buffer
//   back in pool_.
// - A chunk's output is written by the one worker that claim()ed it, read
//   by the writer once `compressed` says so (under mu_), then handed back
//   with written() for reuse.
// - Everything below, but the constants, is guarded by mu_.
//
// What each wait waits for (one condition variable, notified on every change):
// - takeBuffer(): a buffer in pool_, or one still to allocate, or a failure.
// - claim(): a chunk read but not claimed, no more than `ahead_` chunks past
//   the last one written; or the end of the input; or a failure.
// - compressedAt(i) and at(i): chunk i compressed (or read); or the input
//   ended before it; or a failure.
//
// Bounds: at most `buffers` input buffers (2W+2 for W workers) exist at once,
// and at most `ahead_` compressed chunks wait for the writer, each with an
// output buffer of the compressor's bound for a whole chunk.
class Pipeline {
 public:
  // `buffers` input buffers, and as many compressed chunks waiting to be
  // written at the most.
  Pipeline(size_t chunkSize, size_t buffers)
      : chunkSize_(chunkSize), buffersLeft_(buffers), ahead_(buffers) {}

  size_t chunkSize() const { return chunkSize_; }
  // A buffer for the next chunk; null once the run has failed or memory is out.
  PageBuffer takeBuffer() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pool_.empty() || buffersLeft_ > 0 || failed_; });
    if (failed_) return nullptr;
    if (!pool_.empty()) {
      PageBuffer buffer = std::move(pool_.back());
      pool_.pop_back();
      return buffer;
    }
    --buffersLeft_;
    lock.unlock();
    PageBuffer buffer(allocatePages(chunkSize_));
    if (!buffer) fail("read: " + std::string(std::strerror(ENOMEM)));
    return buffer;
  }
  // Called by the worker and by the sink's thread when done with `chunk`.
  void release(Chunk* chunk) {
    if (chunk->users.fetch_sub(1) != 1) return;
    std::lock_guard lock(mu_);
    pool_.push_back(std::move(chunk->input));
    cv_.notify_all();
  }
  // Adds a chunk read from the input; `last` when the input has ended.
  void add(std::unique_ptr<Chunk> chunk, bool last) {
    std::lock_guard lock(mu_);
    if (chunk) chunks_.push_back(std::move(chunk));
    done_ = done_ || last;
    cv_.notify_all();
  }
  // Stops everyone; the first error is the one reported. Tells whether this
  // was the first.
  bool fail(const std::string& error) {
    std::lock_guard lock(mu_);
    const bool first = !failed_;
    if (first) error_ = error;
    failed_ = done_ = true;
    cv_.notify_all();
    return first;
  }
  // The next chunk to compress; null when there is none left. Waits while
  // too many compressed chunks wait for the writer, so that a slow disk does
  // not make them pile up in memory.
  Chunk* claim() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return failed_ || (claimed_ < chunks_.size() && claimed_ < written_ + ahead_) ||
             (done_ && claimed_ == chunks_.size());
    });
    if (failed_ || claimed_ == chunks_.size()) return nullptr;
    return chunks_[claimed_++].get();
  }
  // A buffer of `size` bytes for a compressed chunk (every caller asks for
  // the same size): one the writer gave back, whose pages are mapped already,
  // or a new one.
  PageBuffer takeOutput(size_t size) {
    {
      std::lock_guard lock(mu_);
      if (!outputPool_.empty()) {
        PageBuffer buffer = std::move(outputPool_.back());
        outputPool_.pop_back();
        return buffer;
      }
    }
    return PageBuffer(allocatePages(size));
  }
  // Called by the writer once the first `count` chunks are written, with the
  // buffer of the last, for the next chunks.
  void written(size_t count, PageBuffer output) {
    std::lock_guard lock(mu_);
    written_ = count;
    outputPool_.push_back(std::move(output));
    cv_.notify_all();
  }
  // Marks `chunk` compressed, for the writer.
  void compressed(Chunk* chunk) {
    std::lock_guard lock(mu_);
    chunk->compressed = true;
    cv_.notify_all();
  }
  // Chunk `i`, once compressed; null when the input ended before it.
  Chunk* compressedAt(size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return failed_ || (i < chunks_.size() && chunks_[i]->compressed) ||
             (done_ && i == chunks_.size());
    });
    if (failed_ || i == chunks_.size()) return nullptr;
    return chunks_[i].get();
  }
  // Chunk `i`, once read; null when the input ended before it.
  Chunk* at(size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return i < chunks_.size() || done_; });
    if (failed_ || i == chunks_.size()) return nullptr;
    return chunks_[i].get();
  }
  bool failed(std::string* error) {
    std::lock_guard lock(mu_);
    if (failed_) *error = error_;
    return failed_;
  }

 private:
  const size_t chunkSize_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PageBuffer> pool_;
  size_t buffersLeft_;  // still to be allocated
  std::vector<std::unique_ptr<Chunk>> chunks_;
  size_t claimed_ = 0;
  size_t written_ = 0;
  const size_t ahead_;
  std::vector<PageBuffer> outputPool_;
  bool done_ = false;
  bool failed_ = false;
  std::string error_;
};

void compressChunks(Pipeline& pipeline) {
  std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
      libdeflate_alloc_compressor(kGzipLevel));
  // Every output buffer has room for a whole chunk, so any can be reused.
  const size_t outputSize =
      compressor
          ? libdeflate_deflate_compress_bound(compressor.get(), pipeline.chunkSize()) + kJoinSlack
          : 0;
  while (Chunk* chunk = pipeline.claim()) {
    if (!compressor) {
      pipeline.fail("compress: out of memory");
      return;
    }
    // Compressed straight into the chunk's own buffer: of its bound, only the
    // pages written to take memory.
    const size_t bound = libdeflate_deflate_compress_bound(compressor.get(), chunk->size);
    chunk->output = pipeline.takeOutput(outputSize);
    if (!chunk->output) {
      pipeline.fail("compress: out of memory");
      return;
    }
    size_t n = libdeflate_deflate_compress(compressor.get(), chunk->input.get(), chunk->size,
                                           chunk->output.get(), bound);
    // The buffer has the compressor's own bound: running out of it is a bug,
    // and so is a stream that does not walk as exactly one DEFLATE stream.
    if (n == 0) {
      pipeline.fail("compress: output exceeds the compressor's bound");
      return;
    }
    n = makeJoinable({chunk->output.get(), bound + kJoinSlack}, n);
    if (n == 0) {
      pipeline.fail("compress: compressed chunk is no single DEFLATE stream");
      return;
    }
    chunk->outputSize = n;
    pipeline.compressed(chunk);
    pipeline.release(chunk);
  }
}

void passInOrder(Pipeline& pipeline, const ChunkSink& sink, uint32_t* crc) {
  for (size_t i = 0;; ++i) {
    Chunk* chunk = pipeline.at(i);
    if (chunk == nullptr) return;
    *crc = libdeflate_crc32(*crc, chunk->input.get(), chunk->size);
    if (sink) sink(chunk->data());
    pipeline.release(chunk);
  }
}

// Writes the header, then each compressed chunk in order as soon as it and
// those before it are done, and frees it.
void writeInOrder(Pipeline& pipeline, const WriteMember& write, uint64_t* inputSize) {
  std::string error;
  if (!write(kGzipHeader, &error)) {
    pipeline.fail(error);
    return;
  }
  for (size_t i = 0;; ++i) {
    Chunk* chunk = pipeline.compressedAt(i);
    if (chunk == nullptr) return;
    if (!write({chunk->output.get(), chunk->outputSize}, &error)) {
      pipeline.fail(error);
      return;
    }
    *inputSize += chunk->size;
    pipeline.written(i + 1, std::move(chunk->output));
  }
}

void putLe32(uint8_t* out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(v >> (8 * k));
}

}  // namespace

GzipResult gzipStream(const ReadChunk& read, const ChunkSink& sink, const WriteMember& write,
                      const GzipSettings& settings, std::string* err) {
  const unsigned workers = settings.workers == 0 ? processorCount() : settings.workers;

  // Two buffers per worker keep each busy while the next chunk is read; two
  // more cover the chunk being read and the one being hashed.
  Pipeline pipeline(settings.chunkSize, 2 * size_t{workers} + 2);
  uint32_t crc = 0;
  uint64_t inputSize = 0;
  std::vector<std::thread> threads;
  {
    // The helpers take no interruptions: those stay with this thread.
    InterruptionsHeld held;
    for (unsigned w = 0; w < workers; ++w)
      threads.emplace_back([&pipeline] { compressChunks(pipeline); });
    threads.emplace_back([&] { passInOrder(pipeline, sink, &crc); });
    threads.emplace_back([&] { writeInOrder(pipeline, write, &inputSize); });
  }

  // Read on this thread; the workers start on each chunk as it arrives.
  std::string error;
  bool readFailed = false;
  while (!pipeline.failed(&error)) {
    auto chunk = std::make_unique<Chunk>();
    chunk->input = pipeline.takeBuffer();
    if (!chunk->input) break;
    size_t got = 0;
    if (!read({chunk->input.get(), settings.chunkSize}, &got, &error)) {
      readFailed = pipeline.fail(error);
      break;
    }
    chunk->size = got;
    const bool last = got < settings.chunkSize;
    pipeline.add(got > 0 ? std::move(chunk) : nullptr, last);
    if (last) break;
  }
  for (std::thread& t : threads) t.join();
  if (pipeline.failed(err)) return readFailed ? GzipResult::kReadFailed : GzipResult::kFailed;

  uint8_t tail[sizeof kDeflateEndBlock + 8];
  std::memcpy(tail, kDeflateEndBlock, sizeof kDeflateEndBlock);
  putLe32(tail + sizeof kDeflateEndBlock, crc);
  putLe32(tail + sizeof kDeflateEndBlock + 4, static_cast<uint32_t>(inputSize));
  return write(tail, err) ? GzipResult::kDone : GzipResult::kFailed;
}

}  // namespace quorvane
