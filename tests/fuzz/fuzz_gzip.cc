// The parallel compressor: any input must come back from zlib's inflate, and
// the image must not depend on the number of workers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gzip.h"
#include "in_memory.h"
#include "zlib_reader.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes choose a small chunk size, so inputs span many chunks.
  if (size < 2) return 0;
  const size_t chunk = 1 + ((size_t{data[0]} << 8 | data[1]) % 4096);
  std::span<const uint8_t> input(data + 2, size - 2);
  std::vector<uint8_t> one, two;
  std::string err;
  if (!testkit::gzipImage(input, {chunk, 1}, &one, &err)) abort();
  if (!testkit::gzipImage(input, {chunk, 3}, &two, &err)) abort();
  if (one != two) abort();

  const std::optional<std::string> back = testkit::zlibInflate(one, 16 + 15, input.size());
  if (!back || !std::equal(input.begin(), input.end(), back->begin(), back->end(),
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
    abort();
  return 0;
}
