/*
 * Computes the bytes that a patch's diffs are added to on worker threads, while a reader takes
 * them in order. The constructor cuts the entries' diffs, laid end to end, into fixed-size pieces
 * and notes where each starts, so a maker can begin at its piece without walking the earlier
 * entries. Makers and reader meet in a ring of slots under one mutex, and the reader's position
 * limits how far ahead the makers go.
 */
#include "bases_ahead.h"

#include <algorithm>
#include <cstring>

namespace quorvane {

BasesAhead::BasesAhead(std::span<const PatchControl> control, DiffBase base, unsigned makers)
    : control_(control),
      base_(std::move(base)),
      makerCount_(std::max(makers, 1u)),
      slots_(kPiecesAhead) {
  int64_t oldPos = 0;
  uint64_t made = 0;
  // With two diffs of 10000 bytes, piece 1 starts at 16384, which is 6384 bytes into entry 1.
  for (size_t e = 0; e < control.size(); ++e) {
    const PatchControl& c = control[e];
    const auto length = static_cast<uint64_t>(c.diff);
    // The pieces that start in this entry's diff.
    for (uint64_t next = (total_ + kPieceBytes - 1) / kPieceBytes * kPieceBytes;
         next < total_ + length; next += kPieceBytes)
      starts_.push_back({e, next - total_, oldPos, made});
    total_ += length;
    made += static_cast<uint64_t>(c.diff + c.extra);
    oldPos += c.diff + c.seek;
  }
  // Started last, since makers read starts_ and total_ without the lock.
  for (uint64_t m = 0; m < makerCount_; ++m) makers_.emplace_back([this, m] { make(m); });
}

BasesAhead::~BasesAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : makers_) t.join();
}

// Piece `piece`'s bases: each entry's stretch from old position `oldPos`
// landing `made - oldPos` bytes on, as applying takes them.
void BasesAhead::fill(uint64_t piece, std::vector<uint8_t>* bytes) const {
  PieceStart at = starts_[piece];
  const uint64_t size = std::min(kPieceBytes, total_ - piece * kPieceBytes);
  bytes->resize(static_cast<size_t>(size));
  // Only the first entry can start partway; one with an empty diff still moves the positions.
  for (uint64_t k = 0; k < size; ++at.entry, at.window = 0) {
    const PatchControl& c = control_[at.entry];
    const auto length = static_cast<uint64_t>(c.diff);
    const uint64_t n = std::min(length - at.window, size - k);
    if (n > 0)
      base_(at.oldPos, length, static_cast<int64_t>(at.made) - at.oldPos, at.window,
            {bytes->data() + k, static_cast<size_t>(n)});
    k += n;
    at.made += static_cast<uint64_t>(c.diff + c.extra);
    at.oldPos += c.diff + c.seek;
  }
}

void BasesAhead::make(uint64_t first) {
  std::vector<uint8_t> bytes;
  for (uint64_t piece = first; piece < starts_.size(); piece += makerCount_) {
    {
      // Its slot is free once the piece kPiecesAhead before it is read.
      std::unique_lock<std::mutex> lock(mutex_);
      // Piece 8 shares slot 0 with piece 0, so it waits until reading_ is 1.
      changed_.wait(lock, [&] { return stopped_ || piece < reading_ + kPiecesAhead; });
      if (stopped_) return;
    }
    fill(piece, &bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[piece % kPiecesAhead];
    slot.bytes.swap(bytes);
    slot.piece = piece;
    changed_.notify_all();
  }
}

void BasesAhead::read(std::span<uint8_t> out) {
  for (size_t k = 0; k < out.size();) {
    if (reading_ >= starts_.size()) {  // past the last entry's
      std::fill(out.begin() + static_cast<ptrdiff_t>(k), out.end(), uint8_t{0});
      return;
    }
    Slot& slot = slots_[reading_ % kPiecesAhead];
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Once the slot holds this piece it can be read unlocked: the next piece for it, reading_ +
      // kPiecesAhead, fails the makers' test until reading_ moves on.
      changed_.wait(lock, [&] { return slot.piece == reading_; });
    }
    const auto n =
        static_cast<size_t>(std::min<uint64_t>(out.size() - k, slot.bytes.size() - readAt_));
    std::memcpy(out.data() + k, slot.bytes.data() + readAt_, n);
    readAt_ += n;
    k += n;
    if (readAt_ == slot.bytes.size()) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++reading_;
      readAt_ = 0;
      changed_.notify_all();
    }
  }
}

}  // namespace quorvane
