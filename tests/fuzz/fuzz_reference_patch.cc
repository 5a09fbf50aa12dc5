// Any bytes applied as a patch that carries references, to each of two
// fixed old executables (x86-64 and AArch64): the reader never fails badly,
// hands over no more than the declared new content, and all of it whenever
// it says the patch applied.
#include <cstdint>
#include <cstdlib>
#include <string>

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
    uint64_t made = 0;
    const std::string problem =
        applyReferencePatch(patch, old, declared, [&](std::span<const uint8_t> piece) {
          made += piece.size();
          if (made > declared) std::abort();
          return true;
        });
    if (problem.empty() && made != declared) std::abort();
  }
  return 0;
}
