/*
 * Checks that the names made for temporaries have one fixed length and are recognised again, and
 * that names merely like them are not.
 */
#include "temp_name.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(TemporaryName, IsShortOfOneLengthAndRecognised) {
  std::array<uint8_t, kTempRandomChars> random{};
  for (int seed : {0, 7, 255}) {
    // The cast wraps at 256, so seed 255 gives 255, 30, 61 and so on: bytes well outside letters
    // and digits must still make a valid name.
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(seed + 31 * i);
    const std::string name = temporaryName(random);
    // ".quorvane-" is 10 characters, the random part 12 and ".tmp" 4.
    EXPECT_EQ(name.size(), 26u) << name;
    EXPECT_TRUE(isTemporaryName(name)) << name;
  }
}

TEST(TemporaryName, RecognisesOurTemporariesAndNothingElse) {
  const struct {
    const char* name;
    bool temporary;
  } cases[] = {
      {".quorvane-Ab3dE6gH9jK1.tmp", true},
      {".windows-amd64.json.1.tmp", true},  // older versions of the tool
      {".linux-arm64.exe.gz.123456.tmp", true},
      {".quorvane-Ab3dE6gH9jK.tmp", false},  // one character short
      {".quorvane-Ab3dE6gH9jK1_.tmp", false},
      {".quorvane-Ab3dE6gH9j-1.tmp", false},
      {"quorvane-Ab3dE6gH9jK1.tmp", false},
      {".quorvane-Ab3dE6gH9jK1.tmp.bak", false},
      {".notes.tmp", false},
      {".a.json.tmp", false},
      {".a.json.12x.tmp", false},
      {".a.txt.12.tmp", false},
      {".json.1.tmp", false},
      {"windows-amd64.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTemporaryName(c.name), c.temporary) << c.name;
}

}  // namespace
}  // namespace quorvane
