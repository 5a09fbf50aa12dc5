// A binary patch, <R>/<V>/<platform>.bsdiff: the BSDIFF40 format, which
// turns one release's content (the old bytes) into another's (the new).
//
// The file is a 32-byte header and three blocks, each one bzip2 stream:
//   "BSDIFF40"; the control block's and the diff block's compressed lengths
//   and the new content's length, as offsets (below); then the control,
//   diff and extra blocks, the extra block running to the end of the file.
// An offset is 8 bytes: the magnitude little-endian in 63 bits, the sign in
// the top bit of the last byte.
// The control block is a list of entries of three offsets (diff, extra,
// seek). Applying one: `diff` new bytes, each the next diff byte added to
// the old byte at the old position (where the old content has one), both
// positions moving on; then `extra` new bytes from the extra block; then the
// old position moves by `seek`. Entries are applied until the new content is
// complete.
//
// Reading treats the patch as hostile: every length is checked against the
// new content's declared length, which the caller bounds, and against what
// the blocks hold; the positions never overflow; memory stays bounded (a
// megabyte of new content at a time goes to the caller's sink).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "scratch_file.h"

namespace quorvane {

inline constexpr size_t kPatchHeaderSize = 32;

struct PatchControl {
  int64_t diff = 0;   // new bytes made from old bytes and the diff block
  int64_t extra = 0;  // new bytes taken from the extra block
  int64_t seek = 0;   // then the old position moves by this much
};

// What a patch holds before compression.
struct PatchBlocks {
  std::vector<PatchControl> control;
  std::vector<uint8_t> diff;
  std::vector<uint8_t> extra;
  uint64_t newSize = 0;
};

// What an entry's diff bytes add to: BSDIFF40's are the old bytes under
// them (none outside the old content); a patch format built on it may
// predict the new bytes better. Called with the stretch an entry copies
// (from old position `stretchAt`, `length` bytes, landing `shift` bytes on
// in the new content), it fills `out` with the stretch's bytes from
// `window` on, the same whatever the windows.
using DiffBase = std::function<void(int64_t stretchAt, uint64_t length, int64_t shift,
                                    uint64_t window, std::span<uint8_t> out)>;

// The patch file whose control entries `control` turn `old` into
// `newContent`: the diff and extra blocks are taken from the contents as they
// are compressed, never held whole; the blocks are compressed on up to
// `threads` threads. With `base`, the diff is taken against it. False, with
// `err`, when memory runs out.
bool writePatch(std::span<const PatchControl> control, std::span<const uint8_t> old,
                std::span<const uint8_t> newContent, unsigned threads, std::vector<uint8_t>* patch,
                std::string* err, const DiffBase& base = {});

// The patch file for `blocks`, given whole.
bool writePatch(const PatchBlocks& blocks, std::vector<uint8_t>* patch, std::string* err);

// The new content's length that the header of `patch` declares; false, with
// `why`, when there is no valid header.
bool patchNewSize(std::span<const uint8_t> patch, uint64_t* newSize, std::string* why);

// Bytes to read from: `size` of them, in `memory` or, where there is a
// `read`, where it finds them (it fills `out` with those at `offset`, or says
// why it can't). A patch or an old content too large to hold is read from
// its file this way, as the patch asks for it.
struct ByteSpan {
  uint64_t size = 0;
  std::span<const uint8_t> memory;
  std::function<bool(uint64_t offset, std::span<uint8_t> out, std::string* err)> read;
};
ByteSpan bytesIn(std::span<const uint8_t> memory);
// The bytes of a file read where they are; `file` must outlive the span.
ByteSpan bytesIn(const ReadableFile& file);
// `out` filled with the bytes of `bytes` from `offset`, which it holds;
// false, with `err`, where they can't be read.
bool readBytes(const ByteSpan& bytes, uint64_t offset, std::span<uint8_t> out, std::string* err);

// Where the new content goes, in order, in pieces of at most a megabyte:
// false to stop making it.
using PatchSink = std::function<bool(std::span<const uint8_t>)>;

// Applies `patch` to `old`, handing the new content to `sink`. Returns what
// is wrong with the patch ("" when it applied, "stopped" when the sink said
// so): a bad header, a declared length other than `expectedNewSize`,
// a block that is no bzip2 stream or ends early, an entry that runs past the
// new content or its blocks, more entries that only seek than entries that
// add bytes, but a few (so the time spent is bounded by the new content), a
// block that holds more than the entries use or bytes after its stream.
std::string applyPatch(std::span<const uint8_t> patch, std::span<const uint8_t> old,
                       uint64_t expectedNewSize, const PatchSink& sink);
// The same, reading the patch and the old content where they are: memory
// stays at a few megabytes whatever their sizes. With `threads` above 1, the
// diff block's bzip2 blocks are decoded on that many threads ahead of the
// rest, and the control and extra blocks each on one thread beside them,
// where a block is under 64 MiB: memory then also holds the blocks, the
// table of one of the diff's bzip2 blocks at a time (4 bytes a symbol, 3.6 MB
// for a full block) and one of each other block's, a byte a symbol for each
// block being decoded, and a few pieces of a quarter mebibyte each.
// With `base`, the diff adds to it; `beside`, where given, is called once
// the blocks are being decoded on their threads and before the first
// entry, for work that can go on beside them (what `base` needs): what it
// says is wrong stops the apply.
std::string applyPatch(const ByteSpan& patch, const ByteSpan& old, uint64_t expectedNewSize,
                       const PatchSink& sink, unsigned threads = 1, const DiffBase& base = {},
                       const std::function<std::string()>& beside = {});

// The control entries of `patch`, checked as applying checks them; what is
// wrong with them, or "".
std::string readPatchControl(const ByteSpan& patch, uint64_t expectedNewSize,
                             std::vector<PatchControl>* control);

}  // namespace quorvane
