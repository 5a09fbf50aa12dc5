#include "bsdiff_patch.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "byte_order.h"
#include "bzip2_stream.h"

namespace quorvane {

namespace {

constexpr char kMagic[] = "BSDIFF40";
constexpr size_t kMagicSize = 8;
constexpr size_t kOffsetSize = 8;
constexpr size_t kControlEntrySize = 3 * kOffsetSize;
constexpr size_t kPiece = size_t{1} << 20;
// The new content is made a quarter of a mebibyte at a time: its buffers
// (the piece and the old bytes under it) stay in the caches.
constexpr size_t kApplyPiece = size_t{1} << 18;
// Entries that only seek, beyond one for each entry that adds bytes. Real
// patches have a few: the first entry may only seek, and the generator
// leaves two in a row now and then (131 of 4,088 entries, never more than
// two in a row, in a 24 MB library's patch).
constexpr uint64_t kSeekOnlyAllowance = 16;

void putOffset(int64_t value, uint8_t* out) {
  uint64_t magnitude =
      value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  for (size_t i = 0; i < kOffsetSize; ++i) out[i] = static_cast<uint8_t>(magnitude >> (8 * i));
  if (value < 0) out[kOffsetSize - 1] |= 0x80;
}

int64_t getOffset(const uint8_t* in) {
  const uint64_t raw = loadLe64(in);
  const auto magnitude = static_cast<int64_t>(raw & ~(uint64_t{1} << 63));
  return (raw >> 63) != 0 ? -magnitude : magnitude;
}

// A block of the patch read back as it is needed: its bzip2 stream, from
// `length` bytes at `offset` of the patch, decompressed into the caller's
// buffers. A patch in memory is read where it is; one elsewhere a piece at a
// time.
class BlockReader {
 public:
  BlockReader(const ByteSpan& patch, uint64_t offset, uint64_t length)
      : patch_(patch), at_(offset), left_(length) {}
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;
  ~BlockReader() {
    if (started_) BZ2_bzDecompressEnd(&z_);
  }

  // Decodes the block's bzip2 blocks on `threads` threads ahead of the
  // reads, where it is one stream whose blocks can be told apart and no
  // longer than kAheadBytes; each block's content at most `maxBytes`.
  // Otherwise (and where the patch can't be read) it is read as one stream,
  // as it is needed.
  void decodeAhead(unsigned threads, uint64_t maxBytes) {
    constexpr uint64_t kAheadBytes = uint64_t{64} << 20;
    if (left_ > kAheadBytes || started_) return;
    std::vector<uint8_t> whole;
    std::span<const uint8_t> bytes;
    if (!patch_.read) {
      bytes = patch_.memory.subspan(static_cast<size_t>(at_), static_cast<size_t>(left_));
    } else {
      whole.resize(static_cast<size_t>(left_));
      std::string err;
      if (!patch_.read(at_, whole, &err)) return;
      bytes = whole;
    }
    std::vector<std::vector<uint8_t>> parts;
    if (!splitBzip2(bytes, &parts)) return;
    ahead_ = std::make_unique<Bzip2Reader>(std::move(parts), threads, maxBytes);
  }

  // Fills all of `out`; what is wrong when it can't.
  std::string read(std::span<uint8_t> out, const char* name) {
    if (ahead_) {
      size_t got = 0;
      std::string err;
      if (!ahead_->read(out, &got, &err)) return std::string("the ") + name + " block " + err;
      if (got < out.size()) return std::string("the ") + name + " block ends early";
      return "";
    }
    if (!started_) {
      if (BZ2_bzDecompressInit(&z_, 0, 0) != BZ_OK) return "bzip2: out of memory";
      started_ = true;
    }
    while (!out.empty()) {
      if (ended_) return std::string("the ") + name + " block ends early";
      if (z_.avail_in == 0 && left_ > 0) {
        if (std::string e = nextInput(); !e.empty()) return e;
      }
      const unsigned want = static_cast<unsigned>(std::min<size_t>(out.size(), kPiece));
      z_.next_out = reinterpret_cast<char*>(out.data());
      z_.avail_out = want;
      const int rc = BZ2_bzDecompress(&z_);
      const size_t made = want - z_.avail_out;
      out = out.subspan(made);
      if (rc == BZ_STREAM_END) {
        ended_ = true;
      } else if (rc != BZ_OK) {
        return std::string("the ") + name + " block is no bzip2 stream";
      } else if (made == 0 && z_.avail_in == 0 && left_ == 0) {
        return std::string("the ") + name + " block is cut short";
      }
    }
    return "";
  }

  // Once the new content is complete: the block must hold no more than the
  // entries used, and nothing may follow its stream.
  std::string finish(const char* name) {
    if (ahead_) {
      uint8_t more = 0;
      size_t got = 0;
      std::string err;
      if (!ahead_->read({&more, 1}, &got, &err))
        return std::string("the ") + name + " block " + err;
      return got == 0 ? "" : std::string("the ") + name + " block holds more than its entries use";
    }
    if (!ended_) {
      uint8_t more = 0;
      const std::string e = read({&more, 1}, name);
      if (e.empty()) return std::string("the ") + name + " block holds more than its entries use";
      if (!ended_) return e;
    }
    if (z_.avail_in != 0 || left_ != 0)
      return std::string("bytes follow the ") + name + " block's bzip2 stream";
    return "";
  }

 private:
  // The next piece of the block for the decompressor.
  std::string nextInput() {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, kPiece));
    const uint8_t* bytes = nullptr;
    if (!patch_.read) {
      bytes = patch_.memory.data() + at_;
    } else {
      input_.resize(take);
      std::string err;
      if (!patch_.read(at_, input_, &err)) return err;
      bytes = input_.data();
    }
    z_.next_in = const_cast<char*>(reinterpret_cast<const char*>(bytes));
    z_.avail_in = static_cast<unsigned>(take);
    at_ += take;
    left_ -= take;
    return "";
  }

  const ByteSpan& patch_;
  uint64_t at_;
  uint64_t left_;
  std::vector<uint8_t> input_;
  bz_stream z_{};
  bool started_ = false;
  bool ended_ = false;
  std::unique_ptr<Bzip2Reader> ahead_;
};

}  // namespace

namespace {

// The patch file from its three blocks' bytes.
bool assemble(const ByteSource& control, const ByteSource& diff, const ByteSource& extra,
              uint64_t newSize, unsigned threads, std::vector<uint8_t>* patch, std::string* err) {
  const std::array<ByteSource, 3> sources{control, diff, extra};
  std::vector<std::vector<uint8_t>> blocks;
  if (!compressBzip2(sources, threads, &blocks, err)) return false;
  patch->assign(kPatchHeaderSize, 0);
  std::memcpy(patch->data(), kMagic, kMagicSize);
  putOffset(static_cast<int64_t>(blocks[0].size()), patch->data() + kMagicSize);
  putOffset(static_cast<int64_t>(blocks[1].size()), patch->data() + kMagicSize + kOffsetSize);
  putOffset(static_cast<int64_t>(newSize), patch->data() + kMagicSize + 2 * kOffsetSize);
  for (const std::vector<uint8_t>& block : blocks)
    patch->insert(patch->end(), block.begin(), block.end());
  return true;
}

std::vector<uint8_t> controlBytes(std::span<const PatchControl> control) {
  std::vector<uint8_t> bytes(control.size() * kControlEntrySize);
  for (size_t i = 0; i < control.size(); ++i) {
    uint8_t* out = bytes.data() + i * kControlEntrySize;
    putOffset(control[i].diff, out);
    putOffset(control[i].extra, out + kOffsetSize);
    putOffset(control[i].seek, out + 2 * kOffsetSize);
  }
  return bytes;
}

// Where an entry's bytes lie: its first diff byte and first extra byte in
// their blocks, its first new byte, and the old position its diff adds to.
struct EntryPlace {
  uint64_t diffAt = 0, extraAt = 0, newAt = 0;
  int64_t oldAt = 0;
};

// The entry whose bytes in a block (`at` picks which) include `offset`.
size_t entryHolding(std::span<const EntryPlace> places, uint64_t EntryPlace::*at, uint64_t offset) {
  const auto it = std::upper_bound(places.begin(), places.end(), offset,
                                   [at](uint64_t o, const EntryPlace& p) { return o < p.*at; });
  return static_cast<size_t>(it - places.begin()) - 1;
}

}  // namespace

bool writePatch(std::span<const PatchControl> control, std::span<const uint8_t> old,
                std::span<const uint8_t> newContent, unsigned threads, std::vector<uint8_t>* patch,
                std::string* err, const DiffBase& base) {
  std::vector<EntryPlace> places;
  places.reserve(control.size());
  EntryPlace place;
  for (const PatchControl& c : control) {
    places.push_back(place);
    place.diffAt += static_cast<uint64_t>(c.diff);
    place.extraAt += static_cast<uint64_t>(c.extra);
    place.newAt += static_cast<uint64_t>(c.diff + c.extra);
    place.oldAt += c.diff + c.seek;
  }
  const std::vector<uint8_t> controlBlock = controlBytes(control);
  const auto oldSize = static_cast<int64_t>(old.size());
  // A diff byte is the new byte less the old one (none outside the old content).
  const ByteSource diff{
      place.diffAt, [&](uint64_t from, std::span<uint8_t> out) {
        size_t e = entryHolding(places, &EntryPlace::diffAt, from);
        for (size_t k = 0; k < out.size(); ++e) {
          const uint64_t skip = from + k - places[e].diffAt;
          const uint64_t n =
              std::min<uint64_t>(static_cast<uint64_t>(control[e].diff) - skip, out.size() - k);
          if (base) {
            const std::span<uint8_t> under = out.subspan(k, static_cast<size_t>(n));
            base(places[e].oldAt, static_cast<uint64_t>(control[e].diff),
                 static_cast<int64_t>(places[e].newAt) - places[e].oldAt, skip, under);
            for (uint64_t i = 0; i < n; ++i, ++k)
              out[k] = static_cast<uint8_t>(newContent[places[e].newAt + skip + i] - out[k]);
            continue;
          }
          for (uint64_t i = 0; i < n; ++i, ++k) {
            const int64_t o = places[e].oldAt + static_cast<int64_t>(skip + i);
            const uint8_t base = o >= 0 && o < oldSize ? old[static_cast<size_t>(o)] : 0;
            out[k] = static_cast<uint8_t>(newContent[places[e].newAt + skip + i] - base);
          }
        }
      }};
  const ByteSource extra{place.extraAt, [&](uint64_t from, std::span<uint8_t> out) {
                           size_t e = entryHolding(places, &EntryPlace::extraAt, from);
                           for (size_t k = 0; k < out.size(); ++e) {
                             const uint64_t skip = from + k - places[e].extraAt;
                             const uint64_t n = std::min<uint64_t>(
                                 static_cast<uint64_t>(control[e].extra) - skip, out.size() - k);
                             std::memcpy(out.data() + k,
                                         newContent.data() + places[e].newAt +
                                             static_cast<uint64_t>(control[e].diff) + skip,
                                         n);
                             k += n;
                           }
                         }};
  return assemble(bytesSource(controlBlock), diff, extra, place.newAt, threads, patch, err);
}

bool writePatch(const PatchBlocks& blocks, std::vector<uint8_t>* patch, std::string* err) {
  const std::vector<uint8_t> control = controlBytes(blocks.control);
  return assemble(bytesSource(control), bytesSource(blocks.diff), bytesSource(blocks.extra),
                  blocks.newSize, 1, patch, err);
}

ByteSpan bytesIn(std::span<const uint8_t> memory) {
  return {memory.size(), memory, {}};
}

ByteSpan bytesIn(const ReadableFile& file) {
  return {file.size(), {}, [&file](uint64_t offset, std::span<uint8_t> out, std::string* err) {
            return file.read(offset, out, err);
          }};
}

bool readBytes(const ByteSpan& bytes, uint64_t offset, std::span<uint8_t> out, std::string* err) {
  if (bytes.read) return bytes.read(offset, out, err);
  std::copy_n(bytes.memory.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
  return true;
}

bool patchNewSize(std::span<const uint8_t> patch, uint64_t* newSize, std::string* why) {
  if (patch.size() < kPatchHeaderSize || std::memcmp(patch.data(), kMagic, kMagicSize) != 0) {
    *why = "not a BSDIFF40 patch";
    return false;
  }
  const int64_t size = getOffset(patch.data() + kMagicSize + 2 * kOffsetSize);
  if (size < 0) {
    *why = "the header declares a negative length";
    return false;
  }
  *newSize = static_cast<uint64_t>(size);
  return true;
}

std::string applyPatch(std::span<const uint8_t> patch, std::span<const uint8_t> old,
                       uint64_t expectedNewSize, const PatchSink& sink) {
  return applyPatch(bytesIn(patch), bytesIn(old), expectedNewSize, sink);
}

namespace {

// Where a patch's three blocks lie, from its header.
struct PatchLayout {
  uint64_t newSize = 0;
  uint64_t controlAt = 0, diffAt = 0, extraAt = 0;
};

// The header read and checked against the file's length and the new size
// expected; "" when it is sound.
std::string readLayout(const ByteSpan& patch, uint64_t expectedNewSize, PatchLayout* layout) {
  std::string why;
  std::array<uint8_t, kPatchHeaderSize> header{};
  const size_t headerBytes = static_cast<size_t>(std::min<uint64_t>(patch.size, header.size()));
  if (!readBytes(patch, 0, {header.data(), headerBytes}, &why)) return why;
  if (!patchNewSize({header.data(), headerBytes}, &layout->newSize, &why)) return why;
  if (layout->newSize != expectedNewSize)
    return "the header declares " + std::to_string(layout->newSize) + " new bytes, not " +
           std::to_string(expectedNewSize);
  const int64_t controlBytes = getOffset(header.data() + kMagicSize);
  const int64_t diffBytes = getOffset(header.data() + kMagicSize + kOffsetSize);
  const uint64_t blocks = patch.size - kPatchHeaderSize;
  if (controlBytes < 0 || diffBytes < 0 || static_cast<uint64_t>(controlBytes) > blocks ||
      static_cast<uint64_t>(diffBytes) > blocks - static_cast<uint64_t>(controlBytes))
    return "the header's block lengths do not fit the file";
  layout->controlAt = kPatchHeaderSize;
  layout->diffAt = layout->controlAt + static_cast<uint64_t>(controlBytes);
  layout->extraAt = layout->diffAt + static_cast<uint64_t>(diffBytes);
  return "";
}

// An application under way: the blocks being read, the new bytes made and
// the old position the next diff adds to.
struct Applying {
  Applying(const ByteSpan& patch, const ByteSpan& oldContent, const PatchLayout& layout,
           const PatchSink& out)
      : old(oldContent),
        sink(out),
        newSize(layout.newSize),
        oldSize(static_cast<int64_t>(oldContent.size)),
        control(patch, layout.controlAt, layout.diffAt - layout.controlAt),
        diff(patch, layout.diffAt, layout.extraAt - layout.diffAt),
        extra(patch, layout.extraAt, patch.size - layout.extraAt),
        piece(static_cast<size_t>(std::min<uint64_t>(kApplyPiece, layout.newSize))),
        oldPiece(oldContent.read ? piece.size() : 0) {}

  const ByteSpan& old;
  const PatchSink& sink;
  const uint64_t newSize;
  const int64_t oldSize;
  BlockReader control, diff, extra;
  std::vector<uint8_t> piece, oldPiece;
  const DiffBase* base = nullptr;  // the diff adds to this, where there is one
  uint64_t made = 0;
  int64_t oldPos = 0;
  uint64_t adding = 0, seekOnly = 0;  // entries that add bytes, and that only seek
};

// The next control entry, checked: lengths within the new content, and
// entries that only seek few beside those that add bytes, so that the
// entries are bounded by the new content, however long the block.
std::string nextEntry(Applying& a, PatchControl* c) {
  std::array<uint8_t, kControlEntrySize> raw;
  if (std::string e = a.control.read(raw, "control"); !e.empty()) return e;
  *c = {getOffset(raw.data()), getOffset(raw.data() + kOffsetSize),
        getOffset(raw.data() + 2 * kOffsetSize)};
  if (c->diff < 0 || c->extra < 0) return "a control entry has a negative length";
  if (static_cast<uint64_t>(c->diff) > a.newSize - a.made ||
      static_cast<uint64_t>(c->extra) > a.newSize - a.made - static_cast<uint64_t>(c->diff))
    return "a control entry runs past the new content";
  if (c->diff == 0 && c->extra == 0) {
    if (++a.seekOnly > a.adding + kSeekOnlyAllowance)
      return "more control entries only seek than add bytes";
  } else {
    ++a.adding;
  }
  return "";
}

// `to` with each byte of `from` added: a loop of whole vector words, the
// two being told apart.
void addBytes(uint8_t* __restrict to, const uint8_t* __restrict from, size_t n) {
  for (size_t i = 0; i < n; ++i) to[i] += from[i];
}

// An entry's diff: new bytes from old bytes, a piece at a time; only the
// part of each piece that lies inside the old content adds. With a base,
// its bytes instead.
std::string applyDiff(Applying& a, int64_t length) {
  std::string why;
  const int64_t stretchAt = a.oldPos;
  for (int64_t left = length; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, a.piece.size()));
    if (std::string e = a.diff.read({a.piece.data(), n}, "diff"); !e.empty()) return e;
    if (a.base != nullptr) {
      a.oldPiece.resize(n);
      (*a.base)(stretchAt, static_cast<uint64_t>(length), static_cast<int64_t>(a.made) - stretchAt,
                static_cast<uint64_t>(length - left), a.oldPiece);
      addBytes(a.piece.data(), a.oldPiece.data(), n);
    } else {
      const int64_t from = std::clamp<int64_t>(a.oldPos, 0, a.oldSize);
      const int64_t to = std::clamp<int64_t>(a.oldPos + static_cast<int64_t>(n), 0, a.oldSize);
      const uint8_t* base = a.old.memory.data() + from;
      if (a.old.read && to > from) {
        if (!a.old.read(static_cast<uint64_t>(from),
                        {a.oldPiece.data(), static_cast<size_t>(to - from)}, &why))
          return why;
        base = a.oldPiece.data();
      }
      if (to > from)
        addBytes(a.piece.data() + (from - a.oldPos), base, static_cast<size_t>(to - from));
    }
    if (!a.sink({a.piece.data(), n})) return "stopped";
    a.oldPos += static_cast<int64_t>(n);
    left -= static_cast<int64_t>(n);
  }
  return "";
}

// An entry's extra bytes, as they stand.
std::string copyExtra(Applying& a, int64_t length) {
  for (int64_t left = length; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, a.piece.size()));
    if (std::string e = a.extra.read({a.piece.data(), n}, "extra"); !e.empty()) return e;
    if (!a.sink({a.piece.data(), n})) return "stopped";
    left -= static_cast<int64_t>(n);
  }
  return "";
}

}  // namespace

std::string readPatchControl(const ByteSpan& patch, uint64_t expectedNewSize,
                             std::vector<PatchControl>* control) {
  PatchLayout layout;
  if (std::string why = readLayout(patch, expectedNewSize, &layout); !why.empty()) return why;
  const ByteSpan none;
  const PatchSink ignore = [](std::span<const uint8_t>) { return true; };
  Applying a(patch, none, layout, ignore);
  control->clear();
  while (a.made < a.newSize) {
    PatchControl c;
    if (std::string why = nextEntry(a, &c); !why.empty()) return why;
    control->push_back(c);
    a.made += static_cast<uint64_t>(c.diff + c.extra);
  }
  return a.control.finish("control");
}

std::string applyPatch(const ByteSpan& patch, const ByteSpan& old, uint64_t expectedNewSize,
                       const PatchSink& sink, unsigned threads, const DiffBase& base,
                       const std::function<std::string()>& beside) {
  PatchLayout layout;
  if (std::string why = readLayout(patch, expectedNewSize, &layout); !why.empty()) return why;
  Applying a(patch, old, layout, sink);
  if (base) a.base = &base;
  // The diff block is most of a patch's work: its blocks on several threads,
  // and the other two blocks each on a thread of its own beside them.
  if (threads > 1) {
    const uint64_t entries = 2 * layout.newSize + kSeekOnlyAllowance + 1;
    a.control.decodeAhead(
        1, entries > UINT64_MAX / kControlEntrySize ? UINT64_MAX : entries * kControlEntrySize);
    a.diff.decodeAhead(threads, layout.newSize);
    a.extra.decodeAhead(1, layout.newSize);
  }
  if (beside) {
    if (std::string why = beside(); !why.empty()) return why;
  }
  while (a.made < a.newSize) {
    PatchControl c;
    if (std::string why = nextEntry(a, &c); !why.empty()) return why;
    if (std::string why = applyDiff(a, c.diff); !why.empty()) return why;
    if (std::string why = copyExtra(a, c.extra); !why.empty()) return why;
    a.made += static_cast<uint64_t>(c.diff + c.extra);
    // Positions stay within what 64 bits hold whatever the entries say.
    if (__builtin_add_overflow(a.oldPos, c.seek, &a.oldPos) ||
        a.oldPos < std::numeric_limits<int64_t>::min() / 2 ||
        a.oldPos > std::numeric_limits<int64_t>::max() / 2)
      return "a control entry seeks past any old position";
  }
  for (auto [reader, name] : {std::pair<BlockReader*, const char*>{&a.control, "control"},
                              {&a.diff, "diff"},
                              {&a.extra, "extra"}})
    if (std::string e = reader->finish(name); !e.empty()) return e;
  return "";
}

}  // namespace quorvane
