#include "bzip2_stream.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "byte_order.h"
#include "workers.h"

namespace quorvane {

namespace {

constexpr int kBlockSize100k = 9;  // bzip2 -9, as patches have always been made
// What one block holds after the first run-length coding: the compressor
// closes a block as soon as it holds this many bytes.
constexpr uint32_t kBlockBytes = 100000 * kBlockSize100k - 19;
constexpr size_t kPiece = size_t{1} << 16;
constexpr size_t kHeaderBits = 32;  // "BZh9"
constexpr uint64_t kEndMagic = 0x177245385090;
constexpr uint64_t kBlockMagic = 0x314159265359;
constexpr size_t kEndBits = 48 + 32;  // the end marker and the stream's checksum

// Where each block of a stream of `source` starts. The compressor codes a
// run of 4 to 255 equal bytes as 4 bytes and a count; the byte that ends a
// run (or the 256th of one) sends the run into the block. A block is closed
// when it is full after a byte was read; that byte, the start of a new run,
// goes to the next block.
std::vector<uint64_t> blockStarts(const ByteSource& source) {
  std::vector<uint64_t> starts{0};
  std::array<uint8_t, kPiece> piece;
  uint32_t runByte = 256, runLength = 0, held = 0;
  for (uint64_t at = 0; at < source.size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), source.size - at));
    source.read(at, {piece.data(), n});
    for (size_t i = 0; i < n; ++i) {
      const uint32_t c = piece[i];
      if (c != runByte || runLength == 255) {
        if (runByte < 256) held += runLength < 4 ? runLength : 5;
        runByte = c;
        runLength = 1;
      } else {
        ++runLength;
      }
      if (held >= kBlockBytes) {
        starts.push_back(at + i);
        held = 0;
      }
    }
    at += n;
  }
  return starts;
}

// A whole bzip2 stream of bytes [from, to) of `source`.
bool compressRange(const ByteSource& source, uint64_t from, uint64_t to, std::vector<uint8_t>* out,
                   std::string* err) {
  bz_stream z{};
  if (BZ2_bzCompressInit(&z, kBlockSize100k, 0, 0) != BZ_OK) {
    *err = "bzip2: out of memory";
    return false;
  }
  std::array<uint8_t, kPiece> in;
  std::array<char, kPiece> buf;
  bool ok = true;
  for (bool done = false; ok && !done;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), to - from));
    if (n > 0) source.read(from, {in.data(), n});
    from += n;
    const int action = from == to ? BZ_FINISH : BZ_RUN;
    z.next_in = reinterpret_cast<char*>(in.data());
    z.avail_in = static_cast<unsigned>(n);
    while (true) {
      z.next_out = buf.data();
      z.avail_out = buf.size();
      const int rc = BZ2_bzCompress(&z, action);
      out->insert(out->end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
      if (rc == BZ_STREAM_END) {
        done = true;
        break;
      }
      if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
        *err = "bzip2: compression failed";
        ok = false;
        break;
      }
      if (action == BZ_RUN && z.avail_in == 0) break;
    }
  }
  BZ2_bzCompressEnd(&z);
  return ok;
}

// Bits [at, at + count) of `bytes`, first bit most significant; count <= 32.
uint64_t bitsAt(std::span<const uint8_t> bytes, uint64_t at, unsigned count) {
  uint64_t v = 0;
  for (unsigned i = 0; i < count; ++i, ++at) v = v << 1 | ((bytes[at >> 3] >> (7 - (at & 7))) & 1);
  return v;
}

// Bits appended one run at a time, first bit most significant.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>* out) : out_(out) {}
  void put(uint64_t value, unsigned count) {  // count <= 32
    acc_ = acc_ << count | (value & ((uint64_t{1} << count) - 1));
    held_ += count;
    while (held_ >= 8) {
      held_ -= 8;
      out_->push_back(static_cast<uint8_t>(acc_ >> held_));
    }
    acc_ &= (uint64_t{1} << held_) - 1;
  }
  // Bits [from, to) of `bytes`: bit by bit up to the next whole byte of
  // output, then whole bytes, then the bits left.
  void copy(std::span<const uint8_t> bytes, uint64_t from, uint64_t to) {
    if (held_ > 0) {
      const auto n = static_cast<unsigned>(std::min<uint64_t>(8 - held_, to - from));
      put(bitsAt(bytes, from, n), n);
      from += n;
    }
    if (held_ == 0 && to - from >= 8) {
      const auto whole = static_cast<size_t>((to - from) / 8);
      const auto i = static_cast<size_t>(from >> 3);
      const unsigned shift = from & 7;
      const size_t at = out_->size();
      out_->resize(at + whole);
      uint8_t* o = out_->data() + at;
      if (shift == 0) {
        std::memcpy(o, bytes.data() + i, whole);
      } else {
        // The last byte read, i + whole, holds bits below `to`.
        for (size_t k = 0; k < whole; ++k)
          o[k] = static_cast<uint8_t>(bytes[i + k] << shift | bytes[i + k + 1] >> (8 - shift));
      }
      from += uint64_t{whole} * 8;
    }
    put(bitsAt(bytes, from, static_cast<unsigned>(to - from)), static_cast<unsigned>(to - from));
  }
  // Zero bits up to the next byte.
  void pad() {
    if (held_ > 0) put(0, 8 - held_);
  }

 private:
  std::vector<uint8_t>* out_;
  uint64_t acc_ = 0;
  unsigned held_ = 0;
};

// One stream of the one-block streams in `parts`: their blocks' bits one
// after the other, under the first's header, closed by an end marker whose
// checksum folds in every block's.
bool joinStreams(std::span<const std::vector<uint8_t>> parts, std::vector<uint8_t>* out,
                 std::string* err) {
  out->clear();
  BitWriter bits(out);
  uint32_t combined = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    const std::vector<uint8_t>& part = parts[k];
    if (k == 0) out->insert(out->end(), part.begin(), part.begin() + kHeaderBits / 8);
    // The block's checksum follows its 48-bit start marker; the stream's
    // end repeats it as the stream's checksum, then pads to a byte.
    const uint32_t crc = loadBe32(part.data() + kHeaderBits / 8 + 6);
    const uint64_t total = uint64_t{part.size()} * 8;
    uint64_t end = 0;
    for (unsigned padding = 0; padding < 8 && end == 0; ++padding) {
      const uint64_t at = total - padding - kEndBits;
      if (bitsAt(part, at, 48) == kEndMagic && bitsAt(part, at + 48, 32) == crc &&
          bitsAt(part, total - padding, padding) == 0)
        end = at;
    }
    if (end == 0) {
      *err = "bzip2: a block's stream has no end";
      return false;
    }
    bits.copy(part, kHeaderBits, end);
    combined = (combined << 1 | combined >> 31) ^ crc;
  }
  bits.put(kEndMagic >> 24, 24);
  bits.put(kEndMagic & 0xffffff, 24);
  bits.put(combined, 32);
  bits.pad();
  return true;
}

// One block's content, decoded from its one-block stream and handed to
// `take` a piece at a time as it is made, in buffers from `spare`; a
// content past `maxBytes` is a problem.
std::string decodeBlock(const std::vector<uint8_t>& stream, uint64_t maxBytes,
                        const std::function<void(Bzip2Piece)>& take, const Bzip2Spare& spare) {
  switch (decodeBzip2(stream, maxBytes, take, spare)) {
    case Bzip2Result::kOk:
      return "";
    case Bzip2Result::kTooLong:
      return "holds more than its entries use";
    case Bzip2Result::kCorrupt:
      break;
  }
  return "is no bzip2 stream";
}

struct BlockTask {
  size_t source = 0;
  uint64_t from = 0, to = 0;
  std::vector<uint8_t> stream;
};

}  // namespace

bool splitBzip2(std::span<const uint8_t> stream, std::vector<std::vector<uint8_t>>* parts) {
  constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;
  if (stream.size() < kHeaderBits / 8 + 10 || std::memcmp(stream.data(), "BZh", 3) != 0 ||
      stream[3] < '1' || stream[3] > '9')
    return false;
  // Every place where a marker's 48 bits stand, by its first bit. A marker
  // that ends `shift` bits before the end of the window's last byte fills
  // the two bytes three and two before it with the marker's bits 16 - shift
  // up: pairs no marker can put there (all but 16 of 65,536) are passed
  // over at once.
  std::vector<bool> maybe(1 << 16);
  for (int shift = 0; shift < 8; ++shift)
    for (uint64_t magic : {kBlockMagic, kEndMagic}) maybe[magic >> (16 - shift) & 0xffff] = true;
  std::vector<uint64_t> starts, ends;
  uint64_t window = 0;
  for (size_t i = kHeaderBits / 8; i < stream.size(); ++i) {
    window = window << 8 | stream[i];
    if (i + 1 < kHeaderBits / 8 + 6 || !maybe[(window >> 16) & 0xffff]) continue;
    for (int shift = 7; shift >= 0; --shift) {
      const uint64_t bits = window >> shift & kMask48;
      const uint64_t at = (uint64_t{i} + 1) * 8 - static_cast<uint64_t>(shift) - 48;
      if (at < kHeaderBits) continue;
      if (bits == kBlockMagic) starts.push_back(at);
      if (bits == kEndMagic) ends.push_back(at);
    }
  }
  // One end, after the last block, then the stream's checksum and zero bits
  // to its last byte; the first block right after the header.
  const uint64_t total = uint64_t{stream.size()} * 8;
  if (starts.empty() || ends.size() != 1 || starts.front() != kHeaderBits ||
      ends[0] < starts.back() + 48 + 32 || ends[0] + kEndBits > total ||
      total - (ends[0] + kEndBits) >= 8 ||
      bitsAt(stream, ends[0] + kEndBits, static_cast<unsigned>(total - ends[0] - kEndBits)) != 0)
    return false;
  uint32_t combined = 0;
  std::vector<uint32_t> crcs;
  for (uint64_t at : starts) {
    crcs.push_back(static_cast<uint32_t>(bitsAt(stream, at + 48, 32)));
    combined = (combined << 1 | combined >> 31) ^ crcs.back();
  }
  if (combined != bitsAt(stream, ends[0] + 48, 32)) return false;
  parts->assign(starts.size(), {});
  for (size_t k = 0; k < starts.size(); ++k) {
    std::vector<uint8_t>& part = (*parts)[k];
    part.assign(stream.begin(), stream.begin() + kHeaderBits / 8);
    BitWriter bits(&part);
    bits.copy(stream, starts[k], k + 1 < starts.size() ? starts[k + 1] : ends[0]);
    bits.put(kEndMagic >> 24, 24);
    bits.put(kEndMagic & 0xffffff, 24);
    bits.put(crcs[k], 32);
    bits.pad();
  }
  return true;
}

Bzip2Reader::Bzip2Reader(std::vector<std::vector<uint8_t>> parts, unsigned threads,
                         uint64_t maxBytes)
    : ahead_(std::max(1u, threads)), maxBytes_(maxBytes) {
  blocks_.resize(parts.size());
  for (size_t k = 0; k < parts.size(); ++k) blocks_[k].stream = std::move(parts[k]);
  const unsigned count = std::min<unsigned>(ahead_, static_cast<unsigned>(blocks_.size()));
  for (unsigned t = 0; t < count; ++t) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      break;  // those there are decode; with none, read() decodes each block itself
    }
  }
}

Bzip2Reader::~Bzip2Reader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Bzip2Reader::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A block starts once the one before it has put its rows in order (its
    // first piece is made then), so that one block's table of rows is held
    // at a time.
    changed_.wait(lock, [this] {
      return stop_ || next_ >= blocks_.size() ||
             (next_ < reading_ + ahead_ &&
              (next_ == 0 || blocks_[next_ - 1].done || !blocks_[next_ - 1].content.empty()));
    });
    if (stop_ || next_ >= blocks_.size()) return;
    decode(next_++, lock, true);
  }
}

void Bzip2Reader::decode(size_t k, std::unique_lock<std::mutex>& lock, bool paced) {
  Block& block = blocks_[k];
  lock.unlock();
  std::string problem;
  try {
    // Each piece is the reader's as soon as it is made; a decoder whose
    // pieces wait unread (`paced`) waits too, rather than making more, and
    // takes the buffers of pieces read for the next.
    const auto take = [&](Bzip2Piece piece) {
      std::unique_lock<std::mutex> hold(mutex_);
      if (paced)
        changed_.wait(hold, [&] {
          return stop_ || block.content.size() - (k == reading_ ? chunk_ : 0) < kUnreadPieces;
        });
      block.content.push_back(std::move(piece));
      changed_.notify_all();
    };
    const auto spare = [&] {
      const std::lock_guard<std::mutex> hold(mutex_);
      std::unique_ptr<uint8_t[]> bytes;
      if (!spares_.empty()) {
        bytes = std::move(spares_.back());
        spares_.pop_back();
      }
      return bytes;
    };
    problem = decodeBlock(block.stream, maxBytes_, take, spare);
  } catch (const std::bad_alloc&) {
    problem = "bzip2: out of memory";
  }
  lock.lock();
  block.problem = std::move(problem);
  block.stream = {};
  block.done = true;
  changed_.notify_all();
}

bool Bzip2Reader::read(std::span<uint8_t> out, size_t* got, std::string* err) {
  *got = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (*got < out.size() && reading_ < blocks_.size()) {
    Block& block = blocks_[reading_];
    // Without a thread of its own (none could be started), the block is
    // decoded here, whole, when its first byte is asked for.
    if (threads_.empty() && next_ == reading_) decode(next_++, lock, false);
    changed_.wait(lock, [&] { return block.done || chunk_ < block.content.size(); });
    if (chunk_ < block.content.size()) {
      Bzip2Piece& piece = block.content[chunk_];
      const size_t n = std::min(out.size() - *got, piece.size - readAt_);
      std::memcpy(out.data() + *got, piece.bytes.get() + readAt_, n);
      *got += n;
      readAt_ += n;
      if (readAt_ < piece.size) continue;
      // Done with the piece: its buffer serves another, or goes.
      if (spares_.size() < kSparePieces) spares_.push_back(std::move(piece.bytes));
      piece = {};
      ++chunk_;
      readAt_ = 0;
      changed_.notify_all();
      continue;
    }
    if (!block.problem.empty()) {
      *err = block.problem;
      return false;
    }
    // Done with the block: another may start.
    block.content.clear();
    ++reading_;
    chunk_ = 0;
    changed_.notify_all();
  }
  return true;
}

ByteSource bytesSource(std::span<const uint8_t> bytes) {
  return {bytes.size(), [bytes](uint64_t from, std::span<uint8_t> out) {
            std::memcpy(out.data(), bytes.data() + from, out.size());
          }};
}

bool compressBzip2(std::span<const ByteSource> sources, unsigned threads,
                   std::vector<std::vector<uint8_t>>* streams, std::string* err) {
  try {
    std::vector<BlockTask> tasks;
    std::vector<size_t> firstTask;
    for (size_t s = 0; s < sources.size(); ++s) {
      firstTask.push_back(tasks.size());
      const std::vector<uint64_t> starts = blockStarts(sources[s]);
      for (size_t b = 0; b < starts.size(); ++b)
        tasks.push_back(
            {s, starts[b], b + 1 < starts.size() ? starts[b + 1] : sources[s].size, {}});
    }
    firstTask.push_back(tasks.size());

    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::string failure;
    auto work = [&] {
      for (size_t t; !failed && (t = next++) < tasks.size();) {
        std::string e;
        bool ok = false;
        try {
          ok = compressRange(sources[tasks[t].source], tasks[t].from, tasks[t].to, &tasks[t].stream,
                             &e);
        } catch (const std::bad_alloc&) {
          e = "out of memory";
        }
        if (!ok && !failed.exchange(true)) failure = e;
      }
    };
    runOnWorkers(std::clamp<unsigned>(threads, 1, static_cast<unsigned>(tasks.size())), work);
    if (failed) {
      *err = failure;
      return false;
    }

    streams->assign(sources.size(), {});
    for (size_t s = 0; s < sources.size(); ++s) {
      const size_t first = firstTask[s], count = firstTask[s + 1] - first;
      if (count == 1) {
        (*streams)[s] = std::move(tasks[first].stream);
        continue;
      }
      std::vector<std::vector<uint8_t>> parts;
      for (size_t t = first; t < first + count; ++t) parts.push_back(std::move(tasks[t].stream));
      if (!joinStreams(parts, &(*streams)[s], err)) return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    *err = "out of memory";
    return false;
  }
}

}  // namespace quorvane
