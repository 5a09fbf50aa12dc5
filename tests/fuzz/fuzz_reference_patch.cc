// Any bytes applied as a patch that carries references, to each of two
// fixed old executables (x86-64 and AArch64): the reader never fails badly,
// hands over no more than the declared new content, and all of it whenever
// it says the patch applied; applied or refused alike on one thread and on
// two, and the same bytes where it applied.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "linked_elf.h"
#include "reference_patch.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> olds[] = {testkit::linkedElf(50, false),
                                              testkit::linkedAArch64Elf(50, false)};
  const ByteSpan patch = bytesIn({data, size});
  // The caller's bound, as for BSDIFF40: the length the body declares, if
  // small, else one of its own.
  uint64_t declared = 0;
  std::string why;
  if (!referencePatchNewSize(patch, &declared, &why) || declared > (uint64_t{4} << 20))
    declared = 1000;
  for (const std::vector<uint8_t>& old : olds) {
    // On the calling thread, and on two (the predictions made ahead).
    std::vector<uint8_t> made[2];
    std::string problem[2];
    for (const unsigned threads : {1u, 2u}) {
      std::vector<uint8_t>& out = made[threads - 1];
      problem[threads - 1] = applyReferencePatch(
          patch, old, declared,
          [&](std::span<const uint8_t> piece) {
            if (piece.size() > declared - out.size()) std::abort();
            out.insert(out.end(), piece.begin(), piece.end());
            return true;
          },
          threads);
      if (problem[threads - 1].empty() && out.size() != declared) std::abort();
    }
    // A patch refused may be refused sooner on threads, which decode the
    // blocks ahead (fewer bytes made, another block's fault found first).
    if (problem[0].empty() != problem[1].empty() || (problem[0].empty() && made[0] != made[1]))
      std::abort();
  }
  return 0;
}
