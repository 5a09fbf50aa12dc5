// What carrying references across saves: the QVPATCH1 patch from OLD to
// NEW as the publisher makes it (matched again where references read as
// where their targets went, each copied stretch's differences taken
// against the old content with its references rewritten for where their
// targets moved) into PATCH, and the same streams coded with xz instead of
// bzip2 into PATCH.xz (the control, diff, extra and target corrections'
// lengths, 8 bytes each, little-endian, then the streams), a coder the
// format may take later. The sizes, beside the BSDIFF40 patch's, go to
// standard error.
//
//   reference_patch OLD NEW PATCH
#include <lzma.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bsdiff_patch.h"
#include "byte_order.h"
#include "carried_patch.h"
#include "moved_references.h"
#include "patch_maker.h"
#include "read_all.h"
#include "reference_patch.h"
#include "references.h"
#include "suffix_index.h"
#include "target_corrections.h"

namespace {

using namespace quorvane;

std::vector<uint8_t> xz(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(lzma_stream_buffer_bound(in.size()));
  size_t size = 0;
  if (lzma_easy_buffer_encode(9 | LZMA_PRESET_EXTREME, LZMA_CHECK_NONE, nullptr, in.data(),
                              in.size(), out.data(), &size, out.size()) != LZMA_OK)
    size = 0;
  out.resize(size);
  return out;
}

// The corrections, control, diff and extra streams, the diff against the
// prediction.
std::vector<std::vector<uint8_t>> streams(const BothReferences& both,
                                          std::span<const PatchControl> control,
                                          std::span<const uint8_t> old,
                                          std::span<const uint8_t> now) {
  const std::vector<Reference>&refs = both.old, &newRefs = both.now;
  const MovedOffsets moved(control, old.size());
  const TargetPlaces places(refs, old.size());
  const std::vector<int64_t> corrections =
      correctionsFor(control, old, now, refs, newRefs, moved, places);
  const TargetMoves moves(moved, places, corrections);
  std::vector<std::vector<uint8_t>> s(4);
  s[3] = encodeCorrections(corrections);
  std::vector<uint8_t> predicted;
  int64_t oldPos = 0;
  uint64_t newPos = 0;
  for (const PatchControl& c : control) {
    uint8_t entry[24];
    storeLe64(entry, static_cast<uint64_t>(c.diff));
    storeLe64(entry + 8, static_cast<uint64_t>(c.extra));
    storeLe64(entry + 16, static_cast<uint64_t>(c.seek));
    s[0].insert(s[0].end(), entry, entry + 24);
    predicted.resize(static_cast<size_t>(c.diff));
    predictStretch(old, oldPos, predicted.size(), static_cast<int64_t>(newPos) - oldPos, refs,
                   moves, 0, predicted);
    for (size_t i = 0; i < predicted.size(); ++i)
      s[1].push_back(static_cast<uint8_t>(now[newPos + i] - predicted[i]));
    const auto extraAt = now.begin() + static_cast<ptrdiff_t>(newPos) + c.diff;
    s[2].insert(s[2].end(), extraAt, extraAt + c.extra);
    newPos += static_cast<uint64_t>(c.diff + c.extra);
    oldPos += c.diff + c.seek;
  }
  std::fprintf(stderr, "%zu references in the old file\n", refs.size());
  return s;
}

// The matches the publisher makes from OLD to NEW; false with `err`.
bool matches(std::span<const uint8_t> old, std::span<const uint8_t> now,
             std::vector<PatchControl>* control, std::string* err) {
  SuffixIndex index;
  if (!buildSuffixIndex(old, &index, err)) return false;
  *control = widened(scanForPatch(index, now, std::max(1u, std::thread::hardware_concurrency())));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: reference_patch OLD NEW PATCH\n");
    return 2;
  }
  const std::vector<uint8_t> old = readAll(argv[1]), now = readAll(argv[2]);
  std::vector<PatchControl> control;
  std::vector<uint8_t> plain;
  std::string err;
  if (!matches(old, now, &control, &err) || !writePatch(control, old, now, 1, &plain, &err)) {
    std::fprintf(stderr, "reference_patch: %s\n", err.c_str());
    return 1;
  }
  const BothReferences both = findBothReferences(old, now);
  std::vector<PatchControl> labelled;
  if (!labelledMatches(both, control, old, now, 1, &labelled, &err)) {
    std::fprintf(stderr, "reference_patch: %s\n", err.c_str());
    return 1;
  }
  std::vector<uint8_t> streamsXz(32), carried;
  int k = 0;
  for (const std::vector<uint8_t>& s : streams(both, labelled, old, now)) {
    const std::vector<uint8_t> coded = xz(s);
    storeLe64(streamsXz.data() + 8 * k++, coded.size());
    streamsXz.insert(streamsXz.end(), coded.begin(), coded.end());
  }
  if (!writeReferencePatch(both, labelled, old, now, 1, &carried, &err)) {
    std::fprintf(stderr, "reference_patch: %s\n", err.c_str());
    return 1;
  }
  for (const auto& [path, bytes] : {std::pair{std::string(argv[3]), &carried},
                                    std::pair{std::string(argv[3]) + ".xz", &streamsXz}})
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
  std::fprintf(stderr, "BSDIFF40: %zu bytes; QVPATCH1: %zu; xz streams: %zu\n", plain.size(),
               carried.size(), streamsXz.size());
  return 0;
}
