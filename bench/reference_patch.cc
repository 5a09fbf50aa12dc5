// What carrying references across saves: the QVPATCH1 patch from OLD to
// NEW as the publisher makes it (matched again where references read as
// where their targets went, each copied stretch's differences taken
// against the old content with its references rewritten for where their
// targets moved) into PATCH; its size, beside the BSDIFF40 patch's, goes to
// standard error.
//
// With --coders, also the coders the format may take: its four streams
// (the control, diff, extra and target corrections) coded each with bzip2
// (-9, as QVPATCH1 has them), xz (-9e) and zstd (-19, a window of the
// largest stream), with the sizes and the time one thread takes to decode
// them all (the median of five), and the xz ones into PATCH.xz (the four
// lengths, 8 bytes each, little-endian, then the streams).
//
//   reference_patch OLD NEW PATCH [--coders]
#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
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

// A coder: its name, and how it codes and decodes a stream whose length
// the decoder is told.
struct Coder {
  const char* name;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> code;
  std::function<bool(const std::vector<uint8_t>&, std::vector<uint8_t>*)> decode;
};

const Coder kCoders[] = {
    {"bzip2",
     [](const std::vector<uint8_t>& in) {
       std::vector<uint8_t> out(in.size() + in.size() / 100 + 600);
       auto size = static_cast<unsigned>(out.size());
       if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                    const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                    static_cast<unsigned>(in.size()), 9, 0, 30) != BZ_OK)
         size = 0;
       out.resize(size);
       return out;
     },
     [](const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
       auto size = static_cast<unsigned>(out->size());
       return in.empty() || BZ2_bzBuffToBuffDecompress(
                                reinterpret_cast<char*>(out->data()), &size,
                                const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                static_cast<unsigned>(in.size()), 0, 0) == BZ_OK;
     }},
    {"xz",
     [](const std::vector<uint8_t>& in) {
       std::vector<uint8_t> out(lzma_stream_buffer_bound(in.size()));
       size_t size = 0;
       if (lzma_easy_buffer_encode(9 | LZMA_PRESET_EXTREME, LZMA_CHECK_NONE, nullptr, in.data(),
                                   in.size(), out.data(), &size, out.size()) != LZMA_OK)
         size = 0;
       out.resize(size);
       return out;
     },
     [](const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
       uint64_t limit = UINT64_MAX;
       size_t inAt = 0, outAt = 0;
       return in.empty() ||
              lzma_stream_buffer_decode(&limit, 0, nullptr, in.data(), &inAt, in.size(),
                                        out->data(), &outAt, out->size()) == LZMA_OK;
     }},
    {"zstd",
     [](const std::vector<uint8_t>& in) {
       std::vector<uint8_t> out(ZSTD_compressBound(in.size()));
       ZSTD_CCtx* c = ZSTD_createCCtx();
       ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
       int window = 10;
       while (window < 27 && (size_t{1} << window) < in.size()) ++window;
       ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window);
       const size_t size = ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
       ZSTD_freeCCtx(c);
       out.resize(ZSTD_isError(size) ? 0 : size);
       return out;
     },
     [](const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
       ZSTD_DCtx* d = ZSTD_createDCtx();
       ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 27);
       const size_t size = ZSTD_decompressDCtx(d, out->data(), out->size(), in.data(), in.size());
       ZSTD_freeDCtx(d);
       return in.empty() || !ZSTD_isError(size);
     }},
};

// The streams coded with `coder` and the median time in seconds one
// thread takes to decode them all.
double compareCoder(const Coder& coder, const std::vector<std::vector<uint8_t>>& streams,
                    std::vector<std::vector<uint8_t>>* coded) {
  coded->clear();
  for (const std::vector<uint8_t>& s : streams) coded->push_back(coder.code(s));
  std::vector<double> times;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t k = 0; k < streams.size(); ++k) {
      std::vector<uint8_t> back(streams[k].size());
      if (!coder.decode((*coded)[k], &back) || back != streams[k])
        std::fprintf(stderr, "%s does not decode its stream %zu\n", coder.name, k);
    }
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[2];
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

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Each coder's size and decoding time for `streams`; the xz ones into
// `xzPath`.
void compareCoders(const std::vector<std::vector<uint8_t>>& streams, const std::string& xzPath) {
  for (const Coder& coder : kCoders) {
    std::vector<std::vector<uint8_t>> coded;
    const double seconds = compareCoder(coder, streams, &coded);
    std::vector<uint8_t> file(8 * coded.size());
    for (size_t k = 0; k < coded.size(); ++k) {
      storeLe64(file.data() + 8 * k, coded[k].size());
      file.insert(file.end(), coded[k].begin(), coded[k].end());
    }
    std::fprintf(
        stderr,
        "%s: %zu bytes (control %zu, diff %zu, extra %zu, corrections %zu), decoded in %.1f ms\n",
        coder.name, file.size() - 8 * coded.size(), coded[0].size(), coded[1].size(),
        coded[2].size(), coded[3].size(), seconds * 1e3);
    if (std::strcmp(coder.name, "xz") == 0) writeFile(xzPath, file);
  }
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
  if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "--coders") == 0)) {
    std::fprintf(stderr, "usage: reference_patch OLD NEW PATCH [--coders]\n");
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
  std::vector<uint8_t> carried;
  if (!makeCarriedPatch(both, control, old, now, 1, &labelled, &carried, &err)) {
    std::fprintf(stderr, "reference_patch: %s\n", err.c_str());
    return 1;
  }
  writeFile(argv[3], carried);
  std::fprintf(stderr, "BSDIFF40: %zu bytes; QVPATCH1: %zu\n", plain.size(), carried.size());
  if (argc == 5) compareCoders(streams(both, labelled, old, now), std::string(argv[3]) + ".xz");
  return 0;
}
