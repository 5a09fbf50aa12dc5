#include "gzip.h"

#include <libdeflate.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "byte_order.h"
#include "deflate_walk.h"
#include "pages.h"

namespace quorvane {

namespace {

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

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
  // A buffer for the next chunk; null once the run has failed or memory is
  // out. When memory runs short, the buffers there are go round again.
  PageBuffer takeBuffer() {
    std::unique_lock lock(mu_);
    for (;;) {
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
      lock.lock();
      if (buffer) {
        ++buffersMade_;
        return buffer;
      }
      buffersLeft_ = 0;
      if (buffersMade_ == 0) {
        failLocked("read: out of memory");
        return nullptr;
      }
    }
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
    return failLocked(error);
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
  // or a new one; null once the run has failed, or when memory is out and
  // there is no buffer at all. When memory runs short, waits for one of
  // those there are. A worker takes its buffer before it claims a chunk, so
  // every claimed chunk can be compressed and written, and the buffers come
  // back in turn.
  PageBuffer takeOutput(size_t size) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (failed_) return nullptr;
      if (!outputPool_.empty()) {
        PageBuffer buffer = std::move(outputPool_.back());
        outputPool_.pop_back();
        return buffer;
      }
      if (!outputsShort_) {
        lock.unlock();
        PageBuffer buffer(allocatePages(size));
        lock.lock();
        if (buffer) {
          ++outputsMade_;
          return buffer;
        }
        outputsShort_ = true;
      }
      if (outputsMade_ == 0) return nullptr;
      cv_.wait(lock, [&] { return !outputPool_.empty() || failed_; });
    }
  }
  // Buffers made before the run: `input` for chunks, `outputs` for
  // compressed chunks.
  void seed(PageBuffer input, std::vector<PageBuffer> outputs) {
    std::lock_guard lock(mu_);
    --buffersLeft_;
    ++buffersMade_;
    pool_.push_back(std::move(input));
    outputsMade_ += outputs.size();
    for (PageBuffer& output : outputs) outputPool_.push_back(std::move(output));
  }
  // Once the run has stopped and its threads are joined: the buffers that
  // seed() gave, back in `input` and `outputs`.
  void reclaim(PageBuffer* input, std::vector<PageBuffer>* outputs) {
    std::lock_guard lock(mu_);
    *input = std::move(pool_.back());
    pool_.pop_back();
    *outputs = std::move(outputPool_);
  }
  // A worker is about to start.
  void addWorker() {
    std::lock_guard lock(mu_);
    ++workers_;
  }
  // A worker could not start, or could not get the memory to work with: the
  // others go on without it. With none left, the run fails with `why`.
  void loseWorker(const std::string& why) {
    std::lock_guard lock(mu_);
    if (--workers_ == 0) failLocked(why);
  }
  // Gives back a buffer that takeOutput() gave, unused.
  void giveBackOutput(PageBuffer output) {
    std::lock_guard lock(mu_);
    outputPool_.push_back(std::move(output));
    cv_.notify_all();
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
  bool failLocked(const std::string& error) {
    const bool first = !failed_;
    if (first) error_ = error;
    failed_ = done_ = true;
    cv_.notify_all();
    return first;
  }

  const size_t chunkSize_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PageBuffer> pool_;
  size_t buffersLeft_;  // still to be allocated
  size_t buffersMade_ = 0;
  size_t workers_ = 0;  // started, or about to, and able to work
  size_t outputsMade_ = 0;
  bool outputsShort_ = false;  // an output buffer could not be allocated: no more are tried
  std::vector<std::unique_ptr<Chunk>> chunks_;
  size_t claimed_ = 0;
  size_t written_ = 0;
  const size_t ahead_;
  std::vector<PageBuffer> outputPool_;
  bool done_ = false;
  bool failed_ = false;
  std::string error_;
};

using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

Compressor newCompressor() {
  return Compressor(libdeflate_alloc_compressor(kGzipLevel));
}

// Room for the joinable stream of `inputSize` bytes.
size_t outputRoom(libdeflate_compressor* compressor, size_t inputSize) {
  return libdeflate_deflate_compress_bound(compressor, inputSize) + kJoinSlack;
}

// Compresses `in` into `out`, which has outputRoom() for it, as a joinable
// DEFLATE stream (see deflate_walk.h); its length, or 0 with `error`.
size_t compressJoinable(libdeflate_compressor* compressor, std::span<const uint8_t> in,
                        uint8_t* out, std::string* error) {
  const size_t bound = libdeflate_deflate_compress_bound(compressor, in.size());
  size_t n = libdeflate_deflate_compress(compressor, in.data(), in.size(), out, bound);
  // The buffer has the compressor's own bound: running out of it is a bug,
  // and so is a stream that does not walk as exactly one DEFLATE stream.
  if (n == 0) {
    *error = "compress: output exceeds the compressor's bound";
    return 0;
  }
  n = makeJoinable({out, bound + kJoinSlack}, n);
  if (n == 0) *error = "compress: compressed chunk is no single DEFLATE stream";
  return n;
}

const std::string kOutOfMemory = "compress: out of memory";

void compressChunks(Pipeline& pipeline, const Compressor& compressor) {
  // Every output buffer has room for a whole chunk, so any can be reused.
  const size_t outputSize = outputRoom(compressor.get(), pipeline.chunkSize());
  std::string error;
  for (;;) {
    // Compressed straight into the chunk's own buffer: of its room, only the
    // pages written to take memory.
    PageBuffer output = pipeline.takeOutput(outputSize);
    if (!output) {
      pipeline.loseWorker(kOutOfMemory);
      return;
    }
    Chunk* chunk = pipeline.claim();
    if (chunk == nullptr) {
      pipeline.giveBackOutput(std::move(output));
      return;
    }
    chunk->output = std::move(output);
    chunk->outputSize =
        compressJoinable(compressor.get(), chunk->data(), chunk->output.get(), &error);
    if (chunk->outputSize == 0) {
      pipeline.fail(error);
      return;
    }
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

// The DEFLATE stream's end, then the CRC-32 and the length modulo 2^32.
bool writeTail(const WriteMember& write, uint32_t crc, uint64_t inputSize, std::string* err) {
  uint8_t tail[sizeof kDeflateEndBlock + 8];
  std::memcpy(tail, kDeflateEndBlock, sizeof kDeflateEndBlock);
  storeLe32(tail + sizeof kDeflateEndBlock, crc);
  storeLe32(tail + sizeof kDeflateEndBlock + 4, static_cast<uint32_t>(inputSize));
  return write(tail, err);
}

// Runs `body` on a helper thread; what it throws (memory running out) stops
// the pipeline instead of the process.
void guarded(Pipeline& pipeline, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    pipeline.fail(kOutOfMemory);
  } catch (const std::exception& e) {
    pipeline.fail(std::string("compress: ") + e.what());
  }
}

// What a run needs before it starts, taken up front so that a host short of
// memory (a small address-space limit) shows it before anything is written:
// a compressor and an output buffer for each worker, and a buffer for the
// input. The worst case, one worker and one buffer, is what compressing on
// the calling thread alone needs.
struct Reserve {
  std::vector<Compressor> compressors;
  std::vector<PageBuffer> outputs;
  PageBuffer input;
};

// As much of the memory for `workers` workers as the host gives, down to one.
// False when not even one worker's is to be had.
bool reserve(unsigned workers, size_t chunkSize, Reserve* r) {
  r->input = PageBuffer(allocatePages(chunkSize));
  for (unsigned w = 0; w < workers && r->input; ++w) {
    Compressor compressor = newCompressor();
    PageBuffer output(compressor ? allocatePages(outputRoom(compressor.get(), chunkSize))
                                 : nullptr);
    if (!output) break;
    r->compressors.push_back(std::move(compressor));
    r->outputs.push_back(std::move(output));
  }
  return !r->compressors.empty();
}

// The same member as gzipStream() makes, chunk after chunk on the calling
// thread alone, in the memory of one worker: for when no helper thread can
// be started.
GzipResult gzipOnThisThread(const ReadChunk& read, const ChunkSink& sink, const WriteMember& write,
                            size_t chunkSize, Reserve& r, std::string* err) {
  libdeflate_compressor* compressor = r.compressors.front().get();
  uint8_t* input = r.input.get();
  uint8_t* output = r.outputs.front().get();
  if (!write(kGzipHeader, err)) return GzipResult::kFailed;
  uint32_t crc = 0;
  uint64_t inputSize = 0;
  for (;;) {
    size_t got = 0;
    if (!read({input, chunkSize}, &got, err)) return GzipResult::kReadFailed;
    if (got > 0) {
      const std::span<const uint8_t> chunk(input, got);
      crc = libdeflate_crc32(crc, chunk.data(), chunk.size());
      if (sink) sink(chunk);
      const size_t n = compressJoinable(compressor, chunk, output, err);
      if (n == 0 || !write({output, n}, err)) return GzipResult::kFailed;
      inputSize += got;
    }
    if (got < chunkSize) break;
  }
  return writeTail(write, crc, inputSize, err) ? GzipResult::kDone : GzipResult::kFailed;
}

// Starts a helper thread running `body`; false when the host has none to give.
bool startThread(std::vector<std::thread>* threads, std::function<void()> body) {
  try {
    threads->emplace_back(std::move(body));
    return true;
  } catch (const std::exception&) {  // std::system_error, or std::bad_alloc
    return false;
  }
}

}  // namespace

GzipResult gzipStream(const ReadChunk& read, const ChunkSink& sink, const WriteMember& write,
                      const GzipSettings& settings, std::string* err) {
  Reserve reserved;
  if (!reserve(settings.workers == 0 ? processorCount() : settings.workers, settings.chunkSize,
               &reserved)) {
    *err = kOutOfMemory;
    return GzipResult::kFailed;
  }
  const size_t workers = reserved.compressors.size();

  // Two buffers per worker keep each busy while the next chunk is read; two
  // more cover the chunk being read and the one being hashed.
  Pipeline pipeline(settings.chunkSize, 2 * workers + 2);
  uint32_t crc = 0;
  uint64_t inputSize = 0;
  pipeline.seed(std::move(reserved.input), std::move(reserved.outputs));
  std::vector<std::thread> threads;
  threads.reserve(workers + 2);
  bool started = false;
  {
    // The helpers take no interruptions: those stay with this thread.
    InterruptionsHeld held;
    // As many workers as the host lets us start, then the in-order threads;
    // the writer last, as it writes the header at once. The bytes are the
    // same however many workers there are.
    size_t running = 0;
    for (; running < workers; ++running) {
      pipeline.addWorker();
      const Compressor& compressor = reserved.compressors[running];
      if (!startThread(&threads, [&pipeline, &compressor] {
            guarded(pipeline, [&] { compressChunks(pipeline, compressor); });
          })) {
        pipeline.loseWorker("");
        break;
      }
    }
    started = running > 0 &&
              startThread(&threads,
                          [&] { guarded(pipeline, [&] { passInOrder(pipeline, sink, &crc); }); }) &&
              startThread(&threads, [&] {
                guarded(pipeline, [&] { writeInOrder(pipeline, write, &inputSize); });
              });
  }
  if (!started) {
    // Not even the helpers for one worker: compress on this thread alone, in
    // the memory reserved for the first worker.
    pipeline.fail("");
    for (std::thread& t : threads) t.join();
    pipeline.reclaim(&reserved.input, &reserved.outputs);
    return gzipOnThisThread(read, sink, write, settings.chunkSize, reserved, err);
  }

  // Read on this thread; the workers start on each chunk as it arrives.
  std::string error;
  bool readFailed = false;
  try {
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
  } catch (const std::bad_alloc&) {
    pipeline.fail("read: out of memory");
  }
  for (std::thread& t : threads) t.join();
  if (pipeline.failed(err)) return readFailed ? GzipResult::kReadFailed : GzipResult::kFailed;
  return writeTail(write, crc, inputSize, err) ? GzipResult::kDone : GzipResult::kFailed;
}

}  // namespace quorvane
