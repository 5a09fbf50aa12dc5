// Any bytes applied as a patch to a fixed old content: the reader never
// fails badly, hands over no more than the declared new content, and all of
// it whenever it says the patch applied.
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
  uint64_t made = 0;
  const std::string problem =
      applyPatch(patch, {reinterpret_cast<const uint8_t*>(old.data()), old.size()}, declared,
                 [&made](std::span<const uint8_t> piece) {
                   made += piece.size();
                   return true;
                 });
  if (made > declared) abort();
  if (problem.empty() && made != declared) abort();
  return 0;
}
