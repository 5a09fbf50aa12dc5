// When a phased rollout reaches an installation: exact for every span, an
// installation's place giving its share of the span.
#include <gtest/gtest.h>

#include <cstdint>

#include "rollout.h"

namespace quorvane {
namespace {

TEST(Rollout, APlaceIsItsShareOfTheSpanAfterThePublishTime) {
  constexpr int64_t kPublished = 1798900000;
  const struct {
    int64_t span;
    uint32_t place;
    int64_t after;  // seconds after the publish time
  } cases[] = {
      {86400, 0, 0},
      {86400, 0x80000000u, 43200},
      {86400, 0xffffffffu, 86399},  // the last place comes before the span's end
      {int64_t{1} << 40, 0x80000000u, int64_t{1} << 39},  // a span wider than 32 bits
      {(int64_t{1} << 40) + 3, 0xffffffffu, (int64_t{1} << 40) - 256 + 2},
      {999999999999999999, 0x40000000u, 249999999999999999},
      {0, 0xffffffffu, 0},  // no span: at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.span << " " << c.place);
    EXPECT_EQ(rolloutTime(kPublished, c.span, c.place), kPublished + c.after);
  }
}

TEST(Rollout, PlacesAreDrawnAcrossTheirWholeRange) {
  uint32_t low = UINT32_MAX, high = 0;
  for (int i = 0; i < 1000; ++i) {
    const uint32_t p = drawRolloutPlace();
    low = std::min(low, p);
    high = std::max(high, p);
  }
  // A thousand draws all within the lowest or highest eighth would be a
  // draw that is not uniform (odds of 2 * (7/8)^1000 by chance).
  EXPECT_LT(low, UINT32_MAX / 8);
  EXPECT_GT(high, UINT32_MAX / 8 * 7);
}

}  // namespace
}  // namespace quorvane
