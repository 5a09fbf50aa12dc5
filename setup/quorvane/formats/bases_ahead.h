// A diff's bases made ahead of the applying, on threads of their own: a
// patch format whose bases cost more than the old bytes under the diff
// (reference_patch.h) has them made on other cores while the diff is added
// and the new content written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "bsdiff_patch.h"

namespace quorvane {

// The bases of every entry of `control`, in the order applying asks for
// them (each entry's diff from its first byte on, entry after entry), made
// by `base` on `makers` threads in pieces of kPieceBytes, piece k by maker
// k % makers, at most kPiecesAhead pieces ahead of what is read. `control`
// and what `base` reads must outlive it, and `base` must be safe to call
// from several threads at once; dropped, it stops making them.
class BasesAhead {
 public:
  static constexpr uint64_t kPieceBytes = uint64_t{1} << 14;
  static constexpr size_t kPiecesAhead = 8;

  BasesAhead(std::span<const PatchControl> control, DiffBase base, unsigned makers);
  ~BasesAhead();
  BasesAhead(const BasesAhead&) = delete;
  BasesAhead& operator=(const BasesAhead&) = delete;

  // `out` filled with the next bases, in order; bytes past the last
  // entry's are 0.
  void read(std::span<uint8_t> out);

 private:
  // Where a piece starts: its entry, the bytes of that entry's diff before
  // it, and that entry's old and new positions.
  struct PieceStart {
    size_t entry = 0;
    uint64_t window = 0;
    int64_t oldPos = 0;
    uint64_t made = 0;
  };
  struct Slot {
    std::vector<uint8_t> bytes;
    uint64_t piece = UINT64_MAX;  // the piece it holds, made whole
  };

  void make(uint64_t first);
  void fill(uint64_t piece, std::vector<uint8_t>* bytes) const;

  const std::span<const PatchControl> control_;
  const DiffBase base_;
  std::vector<PieceStart> starts_;
  uint64_t total_ = 0;  // the bytes of every entry's diff
  uint64_t makerCount_ = 1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;  // piece k in slot k % kPiecesAhead
  uint64_t reading_ = 0;     // the piece being read
  uint64_t readAt_ = 0;      // how far into it
  bool stopped_ = false;
  std::vector<std::thread> makers_;
};

}  // namespace quorvane
