/*
 * Writes and applies patches that hold a header, compressed target corrections and a BSDIFF40 body
 * whose diff bytes add to predicted old bytes. Both directions build one chain: the control
 * entries give MovedOffsets, the old content's references give TargetPlaces, and these two with
 * the corrections give the TargetMoves that predictStretch() reads. The writer works the
 * corrections out from both contents, while the reader decodes them from the patch. A change to
 * the chain on one side needs the same on the other, or the diff bytes are added to a different
 * prediction and the new content comes out wrong.
 */
#include "reference_patch.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "bases_ahead.h"
#include "byte_order.h"
#include "bzip2_stream.h"
#include "moved_references.h"
#include "references.h"
#include "target_corrections.h"

namespace quorvane {

namespace {

// The array holds nine bytes with its closing zero; the copies and comparisons take the first
// eight.
constexpr char kMagic[] = "QVPATCH1";
constexpr uint8_t kCoderBsdiff40 = 1;

// The diff's base: each stretch predicted with `refs` carried across.
DiffBase predicted(std::span<const uint8_t> old, const std::vector<Reference>& refs,
                   const TargetMoves& moves) {
  // `refs` and `moves` are captured by reference, so both must outlive the returned DiffBase.
  return [old, &refs, &moves](int64_t stretchAt, uint64_t length, int64_t shift, uint64_t window,
                              std::span<uint8_t> out) {
    predictStretch(old, stretchAt, length, shift, refs, moves, window, out);
  };
}

// The `size` bytes of `patch` from `at`.
ByteSpan partOf(const ByteSpan& patch, uint64_t at, uint64_t size) {
  // The caller keeps `at` and `size` within the patch, as subspan() does not check them. A patch
  // read through a function gets its offsets shifted: offset 0 of the part is `at` of the patch.
  ByteSpan part;
  part.size = size;
  if (!patch.read) {
    part.memory = patch.memory.subspan(static_cast<size_t>(at), static_cast<size_t>(size));
  } else {
    // Holds `patch` by reference, so the part must not outlive it.
    part.read = [&patch, at](uint64_t offset, std::span<uint8_t> out, std::string* err) {
      return patch.read(offset + at, out, err);
    };
  }
  return part;
}

// The content of the one bzip2 stream `stream`, at most `most` bytes; what
// is wrong with it, or "".
std::string decodeWhole(std::span<const uint8_t> stream, size_t most, std::vector<uint8_t>* out) {
  // The zeroed struct leaves the allocator pointers null, which makes bzip2 use malloc and free.
  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return "bzip2: out of memory";
  z.next_in = const_cast<char*>(reinterpret_cast<const char*>(stream.data()));
  z.avail_in = static_cast<unsigned>(stream.size());
  // The content's buffer grows as it fills, to one byte past the most.
  constexpr size_t kFirst = size_t{1} << 16, kLargest = size_t{1} << 30;
  out->clear();
  int rc = BZ_OK;
  while (rc == BZ_OK && out->size() <= most) {
    const size_t had = out->size();
    // The buffer doubles from 64 KiB on, in steps of at most 1 GiB so that the room fits bzip2's
    // unsigned count. With `most` at 100000, the first step is 65536 bytes and the second
    // min(65536, 34465) = 34465, which ends at 100001. The loop's condition keeps the room at one
    // byte or more.
    const size_t room = std::min({std::max(had, kFirst), kLargest, most + 1 - had});
    out->resize(had + room);
    z.next_out = reinterpret_cast<char*>(out->data() + had);
    z.avail_out = static_cast<unsigned>(room);
    rc = BZ2_bzDecompress(&z);
    // Drops the part of the room that bzip2 left unfilled, so that size() counts content alone.
    out->resize(had + room - z.avail_out);
    if (rc == BZ_OK && z.avail_out > 0) break;  // the input ran out first: cut short
  }
  // Taken before the stream is ended; what is left over is judged last, once the stream is known
  // to be complete.
  const unsigned left = z.avail_in;
  BZ2_bzDecompressEnd(&z);
  if (out->size() > most) return "the target corrections hold more than the targets take";
  if (rc != BZ_STREAM_END) return "the target corrections are no bzip2 stream, or cut short";
  if (left != 0) return "bytes follow the target corrections' bzip2 stream";
  return "";
}

// `moves`, `count` of them, corrected as the patch says (the corrections
// `length` bytes after its header, taken in as they are read); what is
// wrong with them, or "".
std::string readCorrections(const ByteSpan& patch, uint32_t length, size_t count,
                            TargetMoves* moves) {
  // A length of 0 stands for corrections that are all 0, so the moves keep their guess.
  if (length == 0) return "";
  std::vector<uint8_t> stream(length), coded;
  if (std::string why; !readBytes(patch, kReferencePatchHeaderSize, stream, &why)) return why;
  // Ten bytes for each target bound the memory a small stream can claim: 3 targets allow 30 bytes.
  // The corrections are then matched by index alone, so the targets must be numbered as they were
  // when the patch was written.
  if (std::string why = decodeWhole(stream, count * 10, &coded); !why.empty()) return why;
  return decodeCorrections(coded, count, [moves](size_t k, int64_t c) { moves->correct(k, c); });
}

// The targets of `refs` and their moves: the guess of the entries
// `moved`, corrected as the patch says (`length` bytes after its header).
std::string readMoves(const ByteSpan& patch, uint32_t length, std::span<const Reference> refs,
                      const MovedOffsets& moved, std::optional<TargetPlaces>* places,
                      std::optional<TargetMoves>* moves) {
  // The places come first, as the moves are built from them and their count says how many
  // corrections to expect.
  places->emplace(refs, moved.oldSize());
  moves->emplace(moved, **places);
  return readCorrections(patch, length, (*places)->size(), &**moves);
}

// The header of `patch`, read whole; what is wrong, or "".
std::string readHeader(const ByteSpan& patch, std::array<uint8_t, kReferencePatchHeaderSize>* h) {
  std::string why;
  if (patch.size < h->size()) return "not a QVPATCH1 patch";
  if (!readBytes(patch, 0, *h, &why)) return why;
  if (std::memcmp(h->data(), kMagic, 8) != 0) return "not a QVPATCH1 patch";
  return "";
}

// Where the BSDIFF40 body of `patch` (header `h`) starts: after the
// header and the corrections, which the patch must hold; what is wrong, or
// "".
std::string findBody(const ByteSpan& patch, const std::array<uint8_t, kReferencePatchHeaderSize>& h,
                     uint64_t* at) {
  // Call readHeader() first: it refuses a patch shorter than the header, so the subtraction can't
  // wrap. In a patch of 100 bytes the corrections may take up to 76; exactly 76 put the body at
  // 100, where it is empty, which the body's own readers have to refuse.
  const uint32_t correctionBytes = loadLe32(h.data() + 12);
  if (correctionBytes > patch.size - kReferencePatchHeaderSize)
    return "the target corrections run past the patch's end";
  *at = kReferencePatchHeaderSize + uint64_t{correctionBytes};
  return "";
}

// What is wrong with the header `h` for applying the patch to `old`, or "".
std::string checkHeader(const std::array<uint8_t, kReferencePatchHeaderSize>& h,
                        std::span<const uint8_t> old) {
  // The enum has a fixed underlying type, so a byte that names no kind can be cast and compared.
  const auto kind = static_cast<ExecutableKind>(h[8]);
  if ((kind != ExecutableKind::kElfX86_64 && kind != ExecutableKind::kPeX86_64 &&
       kind != ExecutableKind::kElfAArch64) ||
      h[9] != kCoderBsdiff40)
    return "made for an executable kind or a coder this reader does not know";
  if (executableKind(old) != kind) return "made for another kind of executable than the old one";
  // The shift binds before the or: bytes 3 and 0 give version 3, and 3 and 1 would give 259.
  if (const unsigned finder = h[10] | h[11] << 8; finder != kReferenceFinderVersion)
    return "made with reference finder " + std::to_string(finder) + ", not with this reader's " +
           std::to_string(kReferenceFinderVersion);
  if (loadLe64(h.data() + 16) != old.size())
    return "made for an old content of " + std::to_string(loadLe64(h.data() + 16)) +
           " bytes, not of " + std::to_string(old.size());
  return "";
}

// The corrections coded and compressed: none where all are 0.
bool compressCorrections(std::span<const int64_t> corrections, std::vector<uint8_t>* stream,
                         std::string* err) {
  // Empty when all corrections are 0; the stream then stays empty too, and the header's length of
  // 0 tells the reader so.
  const std::vector<uint8_t> coded = encodeCorrections(corrections);
  stream->clear();
  if (coded.empty()) return true;
  const ByteSource source = bytesSource(coded);
  std::vector<std::vector<uint8_t>> streams;
  if (!compressBzip2({&source, 1}, 1, &streams, err)) return false;
  // The header keeps this length in 32 bits.
  if (streams[0].size() > UINT32_MAX) {
    *err = "the target corrections take more than 4 GiB";
    return false;
  }
  *stream = std::move(streams[0]);
  return true;
}

}  // namespace

BothReferences findBothReferences(std::span<const uint8_t> old,
                                  std::span<const uint8_t> newContent) {
  BothReferences refs;
  refs.kind = executableKind(old);
  refs.old = findReferences(old, refs.kind);
  // With another kind of new content, `now` stays empty, and the corrections are worked out
  // without its references.
  if (executableKind(newContent) == refs.kind) refs.now = findReferences(newContent, refs.kind);
  return refs;
}

bool writeReferencePatch(std::span<const PatchControl> control, std::span<const uint8_t> old,
                         std::span<const uint8_t> newContent, unsigned threads,
                         std::vector<uint8_t>* patch, std::string* err) {
  return writeReferencePatch(findBothReferences(old, newContent), control, old, newContent, threads,
                             patch, err);
}

bool writeReferencePatch(const BothReferences& refs, std::span<const PatchControl> control,
                         std::span<const uint8_t> old, std::span<const uint8_t> newContent,
                         unsigned threads, std::vector<uint8_t>* patch, std::string* err) {
  if (refs.old.empty()) {
    *err = "no references to carry: not an executable the finder knows";
    return false;
  }
  const MovedOffsets moved(control, old.size());
  const TargetPlaces places(refs.old, old.size());
  // The corrections are measured against the guess that `moved` and `places` give, so they are
  // made before the moves that include them.
  const std::vector<int64_t> corrections =
      correctionsFor(control, old, newContent, refs.old, refs.now, moved, places);
  const TargetMoves moves(moved, places, corrections);
  std::vector<uint8_t> stream, body;
  // The body comes second, as its diff bytes are taken against the corrected prediction. Both go
  // to local buffers, so a failure up to here leaves `*patch` as it was.
  if (!compressCorrections(corrections, &stream, err) ||
      !writePatch(control, old, newContent, threads, &body, err, predicted(old, refs.old, moves)))
    return false;
  patch->assign(kReferencePatchHeaderSize, 0);
  std::memcpy(patch->data(), kMagic, 8);
  (*patch)[8] = static_cast<uint8_t>(refs.kind);
  (*patch)[9] = kCoderBsdiff40;
  (*patch)[10] = static_cast<uint8_t>(kReferenceFinderVersion);
  (*patch)[11] = static_cast<uint8_t>(kReferenceFinderVersion >> 8);
  // The length of the compressed stream, by which the reader finds the body: a stream of 100 bytes
  // puts it at 124.
  storeLe32(patch->data() + 12, static_cast<uint32_t>(stream.size()));
  storeLe64(patch->data() + 16, old.size());
  patch->insert(patch->end(), stream.begin(), stream.end());
  patch->insert(patch->end(), body.begin(), body.end());
  return true;
}

bool referencePatchNewSize(const ByteSpan& patch, uint64_t* newSize, std::string* why) {
  std::array<uint8_t, kReferencePatchHeaderSize> h{};
  std::array<uint8_t, kPatchHeaderSize> body{};
  uint64_t bodyAt = 0;
  if (*why = readHeader(patch, &h); !why->empty()) return false;
  if (*why = findBody(patch, h, &bodyAt); !why->empty()) return false;
  // findBody() keeps `bodyAt` within the patch, so this can't wrap.
  if (patch.size - bodyAt < body.size()) {
    *why = "the patch ends before its BSDIFF40 header does";
    return false;
  }
  return readBytes(patch, bodyAt, body, why) && patchNewSize(body, newSize, why);
}

std::string applyReferencePatch(const ByteSpan& patch, std::span<const uint8_t> old,
                                uint64_t expectedNewSize, const PatchSink& sink, unsigned threads) {
  std::array<uint8_t, kReferencePatchHeaderSize> h{};
  if (std::string why = readHeader(patch, &h); !why.empty()) return why;
  // Checked before the references are looked for, as a prediction made by another finder or from
  // another old content would not be the one the diff bytes were taken from.
  if (std::string why = checkHeader(h, old); !why.empty()) return why;
  uint64_t bodyAt = 0;
  if (std::string why = findBody(patch, h, &bodyAt); !why.empty()) return why;
  // Fits 32 bits, as findBody() added a 32-bit length to the header's size.
  const auto correctionBytes = static_cast<uint32_t>(bodyAt - kReferencePatchHeaderSize);
  const ByteSpan body = partOf(patch, bodyAt, patch.size - bodyAt);
  std::vector<PatchControl> control;
  // The control entries are read ahead of the diff bytes, as the moves of the targets are guessed
  // from them.
  if (std::string why = readPatchControl(body, expectedNewSize, &control); !why.empty()) return why;
  const MovedOffsets moved(control, old.size());
  // The references are found while the blocks are decoded; with threads,
  // the predictions are then made ahead on as many of their own.
  std::vector<Reference> refs;
  // Empty until findThem() fills them. `predict` dereferences `moves`, so it may run only once
  // findThem() has returned "".
  std::optional<TargetPlaces> places;
  std::optional<TargetMoves> moves;
  std::optional<BasesAhead> ahead;
  const DiffBase predict = [&](int64_t stretchAt, uint64_t length, int64_t shift, uint64_t window,
                               std::span<uint8_t> out) {
    predictStretch(old, stretchAt, length, shift, refs, *moves, window, out);
  };
  const auto findThem = [&] {
    refs = findReferences(old, executableKind(old));
    std::string why = readMoves(patch, correctionBytes, refs, moved, &places, &moves);
    // Comes after readMoves(), as the predictions made ahead read the corrected moves. With one
    // thread `ahead` stays empty and `base` predicts each stretch when asked.
    if (why.empty() && threads > 1) ahead.emplace(control, predict, threads);
    return why;
  };
  const DiffBase base = [&](int64_t stretchAt, uint64_t length, int64_t shift, uint64_t window,
                            std::span<uint8_t> out) {
    // read() is told no position, only where to put the bytes, so it depends on the stretches
    // being asked for in the order of `control`.
    if (ahead)
      ahead->read(out);
    else
      predict(stretchAt, length, shift, window, out);
  };
  return applyPatch(body, bytesIn(old), expectedNewSize, sink, threads, base, findThem);
}

}  // namespace quorvane
