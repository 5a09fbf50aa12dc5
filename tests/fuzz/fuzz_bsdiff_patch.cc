// Any bytes applied as a patch to a fixed old content: the reader never
// fails badly, hands over no more than the declared new content, and all of
// it whenever it says the patch applied, on one thread or several alike.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bsdiff_patch.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string old = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += static_cast<char>(i * 7 + i / 13);
    return s;
  }();
  const std::span<const uint8_t> patch(data, size);
  uint64_t declared = 0;
  std::string why;
  // The caller's bound: a checker expects the new image's content length.
  if (!patchNewSize(patch, &declared, &why) || declared > (uint64_t{4} << 20)) declared = 1000;
  // Read as it is needed, and with its blocks decoded ahead on threads: what
  // applies ahead applies as it is needed too, to the same content. (Not the
  // other way round: a stream made to hold a block's start marker, and a
  // checksum to match, inside another block is split there and refused.)
  std::string made[2], problem[2];
  for (unsigned threads : {1u, 2u}) {
    std::string& out = made[threads - 1];
    problem[threads - 1] = applyPatch(
        bytesIn(patch), bytesIn({reinterpret_cast<const uint8_t*>(old.data()), old.size()}),
        declared,
        [&out](std::span<const uint8_t> piece) {
          out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
          return true;
        },
        threads);
    if (out.size() > declared) abort();
    if (problem[threads - 1].empty() && out.size() != declared) abort();
  }
  if (problem[1].empty() && (!problem[0].empty() || made[0] != made[1])) abort();
  return 0;
}
