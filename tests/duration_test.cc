// Durations as the settings write them, and times as messages show them.
#include "duration.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(Duration, ReadAndWritten) {
  struct Case {
    const char* text;
    uint64_t seconds;  // 0: refused
  } cases[] = {
      {"14d", 14 * 86400},
      {"36h", 36 * 3600},
      {"1d12h", 86400 + 12 * 3600},
      {"2w3d4h5m6s", 2 * 604800 + 3 * 86400 + 4 * 3600 + 5 * 60 + 6},
      {"90m", 5400},
      {"1s", 1},
      {"", 0},
      {"14", 0},
      {"d", 0},
      {"0s", 0},
      {"12h1d", 0},  // largest first
      {"1h1h", 0},   // each unit once
      {"1y", 0},
      {"-1d", 0},
      {"1d ", 0},
      {"36601d", 0},  // past a hundred years
      {"9999999999s", 0},
  };
  for (const Case& c : cases) {
    uint64_t seconds = 0;
    EXPECT_EQ(parseDuration(c.text, &seconds), c.seconds != 0) << c.text;
    // Zero stands for refusal in the table, so an accepted zero can't be listed, and what a
    // refused parse leaves in `seconds` goes unchecked.
    if (c.seconds == 0) continue;
    EXPECT_EQ(seconds, c.seconds) << c.text;
    uint64_t back = 0;
    // The number is compared, not the text: "36h" reads as 129600, which is written back as
    // "1d12h".
    ASSERT_TRUE(parseDuration(durationText(seconds), &back)) << durationText(seconds);
    EXPECT_EQ(back, seconds) << c.text;
  }
  // The round trip accepts any spelling that reads back to the same number, so the exact text is
  // pinned here.
  EXPECT_EQ(durationText(86400 + 12 * 3600), "1d12h");
  EXPECT_EQ(durationText(59), "59s");
}

TEST(Duration, UtcTimes) {
  // 2000 has a 29 February and 2100 has none, so 1 March 2100 directly follows the 28th; -1 must
  // round down into the day before the epoch, not towards zero.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},          {951782400, "2000-02-29 00:00:00 UTC"},
      {1798761599, "2026-12-31 23:59:59 UTC"}, {4107542400, "2100-03-01 00:00:00 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
  };
  for (const auto& [at, text] : cases) EXPECT_EQ(utcText(at), text) << at;
}

}  // namespace
}  // namespace quorvane
