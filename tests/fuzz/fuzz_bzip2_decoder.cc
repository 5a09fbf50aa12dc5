// Any bytes read as a bzip2 stream: the decoder never fails badly, hands
// over no more than its limit, and whatever it reads whole, libbz2 reads
// too, to the same content.
#include <bzlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bzip2_decoder.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kLimit = uint64_t{1} << 20;
  std::string ours;
  const Bzip2Result result = decodeBzip2({data, size}, kLimit, [&](Bzip2Piece piece) {
    ours.append(reinterpret_cast<const char*>(piece.bytes.get()), piece.size);
  });
  if (ours.size() > kLimit) abort();
  if (result != Bzip2Result::kOk) return 0;
  std::string theirs(kLimit + 1, '\0');
  unsigned made = static_cast<unsigned>(theirs.size());
  if (BZ2_bzBuffToBuffDecompress(theirs.data(), &made,
                                 const_cast<char*>(reinterpret_cast<const char*>(data)),
                                 static_cast<unsigned>(size), 0, 0) != BZ_OK)
    abort();
  theirs.resize(made);
  if (ours != theirs) abort();
  return 0;
}
