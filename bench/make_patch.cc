// Makes the patch from OLD to NEW as the publisher does, into PATCH: the
// patch generator on its own, for timing it beside other tools. The old
// content is indexed before the new one is read, as other generators do.
// Where the time went goes to standard error.
//
//   make_patch OLD NEW PATCH
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "bsdiff_patch.h"
#include "patch_maker.h"
#include "read_all.h"
#include "suffix_index.h"

namespace {

// Seconds since the last call.
double lap() {
  static auto last = std::chrono::steady_clock::now();
  const auto now = std::chrono::steady_clock::now();
  const double s = std::chrono::duration<double>(now - last).count();
  last = now;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_patch OLD NEW PATCH\n");
    return 2;
  }
  lap();
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const std::vector<uint8_t> oldContent = readAll(argv[1]);
  const double read = lap();
  quorvane::SuffixIndex index;
  std::string err;
  if (!quorvane::buildSuffixIndex(oldContent, &index, &err)) {
    std::fprintf(stderr, "make_patch: %s\n", err.c_str());
    return 1;
  }
  const double sorted = lap();
  const std::vector<uint8_t> newContent = readAll(argv[2]);
  std::vector<quorvane::ScannedControl> entries =
      quorvane::scanForPatch(index, newContent, threads);
  index = {};
  const std::vector<quorvane::PatchControl> control = quorvane::widened(entries);
  entries = {};
  const double scanned = lap();
  std::vector<uint8_t> patch;
  if (!quorvane::writePatch(control, oldContent, newContent, threads, &patch, &err)) {
    std::fprintf(stderr, "make_patch: %s\n", err.c_str());
    return 1;
  }
  std::ofstream(argv[3], std::ios::binary)
      .write(reinterpret_cast<const char*>(patch.data()),
             static_cast<std::streamsize>(patch.size()));
  std::fprintf(stderr, "read %.2f s, index %.2f s, scan %.2f s, compress and write %.2f s\n", read,
               sorted, scanned, lap());
  return 0;
}
