// A diff's bases made ahead on threads: the same bytes, in the same order,
// as the applying would make them one entry after another, however they
// are read and by however many makers.
#include "bases_ahead.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvane {
namespace {

constexpr auto kPiece = static_cast<size_t>(BasesAhead::kPieceBytes);

// A base that tells every call apart: each byte from where its stretch
// starts and lands, and its place in the stretch.
void marked(int64_t stretchAt, uint64_t length, int64_t shift, uint64_t window,
            std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(static_cast<uint64_t>(stretchAt) * 7 + length * 3 +
                                  static_cast<uint64_t>(shift) * 5 + (window + i) * 11);
}

// The bases as applying asks for them: entry after entry, each in one call.
std::vector<uint8_t> inOrder(std::span<const PatchControl> control) {
  std::vector<uint8_t> out;
  int64_t oldPos = 0;
  uint64_t made = 0;
  for (const PatchControl& c : control) {
    std::vector<uint8_t> stretch(static_cast<size_t>(c.diff));
    marked(oldPos, static_cast<uint64_t>(c.diff), static_cast<int64_t>(made) - oldPos, 0, stretch);
    out.insert(out.end(), stretch.begin(), stretch.end());
    made += static_cast<uint64_t>(c.diff + c.extra);
    oldPos += c.diff + c.seek;
  }
  return out;
}

TEST(BasesAhead, ComeInTheOrderApplyingAsksWhateverTheReadsAndMakers) {
  const auto piece = static_cast<int64_t>(kPiece);
  std::vector<PatchControl> many;
  for (int64_t k = 0; k < 3000; ++k) many.push_back({k % 13, k % 5, k % 3 == 0 ? -9 : 4});
  const std::vector<std::vector<PatchControl>> controls = {
      {},
      {{0, 10, 0}},
      {{5, 0, 0}},
      {{piece, 0, 0}, {piece, 0, 0}},
      {{3 * piece + 5, 2, -100}, {0, 7, 3}, {piece - 1, 0, 8}, {1, 1, 1}},
      // More pieces than the makers may run ahead, each several entries.
      many,
  };
  for (size_t c = 0; c < controls.size(); ++c) {
    const std::vector<uint8_t> want = inOrder(controls[c]);
    for (const unsigned makers : {1u, 2u, 3u}) {
      for (const size_t read : {size_t{1}, size_t{7}, kPiece + 3, want.size()}) {
        if (read == 0) continue;
        SCOPED_TRACE(testing::Message()
                     << "control " << c << ", " << makers << " makers, reads of " << read);
        BasesAhead ahead(controls[c], marked, makers);
        std::vector<uint8_t> got;
        while (got.size() < want.size()) {
          std::vector<uint8_t> part(std::min(read, want.size() - got.size()));
          ahead.read(part);
          got.insert(got.end(), part.begin(), part.end());
        }
        ASSERT_EQ(got, want);
        // Past the last entry's bases, zeros.
        std::vector<uint8_t> past(5, 0xff);
        ahead.read(past);
        EXPECT_EQ(past, std::vector<uint8_t>(5, 0));
      }
    }
  }
}

TEST(BasesAhead, DroppedBeforeTheyAreReadItStops) {
  std::vector<PatchControl> control(200, {static_cast<int64_t>(kPiece), 0, 0});
  const std::vector<uint8_t> all = inOrder(control);
  for (const size_t read : {size_t{0}, size_t{100}, 3 * kPiece}) {
    BasesAhead ahead(control, marked, 2);
    std::vector<uint8_t> part(read);
    ahead.read(part);
    EXPECT_EQ(part, std::vector<uint8_t>(all.begin(), all.begin() + static_cast<ptrdiff_t>(read)));
  }  // each dropped with its makers waiting for room: the test ends
}

}  // namespace
}  // namespace quorvane
