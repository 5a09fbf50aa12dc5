// What carrying references across a patch saves: the patch's three streams
// made as the publisher makes BSDIFF40's (the same matches), but with each
// copied stretch's differences taken against the old content with its
// references rewritten for where their targets moved, and each
// stream coded with xz. PATCH holds the three lengths (8 bytes each,
// little-endian) and the streams; its size is the figure, beside the
// BSDIFF40 patch's and the QVPATCH1 patch's (the same streams in bzip2, as
// the publisher writes it) on standard error.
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
#include "references.h"
#include "moved_references.h"
#include "patch_maker.h"
#include "read_all.h"
#include "reference_patch.h"
#include "suffix_index.h"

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

// The control, diff and extra streams, the diff against the prediction.
std::vector<std::vector<uint8_t>> streams(std::span<const PatchControl> control,
                                          std::span<const uint8_t> old,
                                          std::span<const uint8_t> now) {
  const std::vector<Reference> refs = findReferences(old, executableKind(old));
  const MovedOffsets moved(control, old.size());
  std::vector<std::vector<uint8_t>> s(3);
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
                   moved, 0, predicted);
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
  std::vector<uint8_t> file(24);
  int k = 0;
  for (const std::vector<uint8_t>& s : streams(control, old, now)) {
    const std::vector<uint8_t> coded = xz(s);
    storeLe64(file.data() + 8 * k++, coded.size());
    file.insert(file.end(), coded.begin(), coded.end());
  }
  std::ofstream(argv[3], std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  std::vector<uint8_t> carried;
  if (!writeReferencePatch(control, old, now, 1, &carried, &err)) carried.clear();
  std::fprintf(stderr, "BSDIFF40 of the same matches: %zu bytes; QVPATCH1: %zu; xz streams: %zu\n",
               plain.size(), carried.size(), file.size());
  return 0;
}
