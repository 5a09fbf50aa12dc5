// The DEFLATE block reader on arbitrary bytes: it must never read out of
// bounds, must take every stream zlib takes, and a stream it made joinable
// must still inflate to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "deflate_walk.h"
#include "zlib_reader.h"

using namespace quorvane;

namespace {

std::optional<std::string> inflateRaw(const std::vector<uint8_t>& in) {
  return testkit::zlibInflate(in, -15, size_t{64} << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the end is caught.
  const std::vector<uint8_t> stream(data, data + size);
  const bool walked = isCompleteDeflateStream(stream);
  const std::optional<std::string> inflated = inflateRaw(stream);
  if (inflated && !walked) abort();

  std::vector<uint8_t> buf(stream);
  buf.resize(size + kJoinSlack);
  const size_t n = makeJoinable(buf, size);
  if ((n != 0) != walked) abort();
  if (n != 0 && inflated) {
    buf.resize(n);
    buf.insert(buf.end(), std::begin(kDeflateEndBlock), std::end(kDeflateEndBlock));
    const std::optional<std::string> joined = inflateRaw(buf);
    if (!joined || *joined != *inflated) abort();
  }
  return 0;
}
