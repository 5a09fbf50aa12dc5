/*
 * Checks the manifest's text, the update time's format and the handling of earlier releases by
 * calling the functions directly, without starting the tool. The time test changes TZ for the
 * whole process and puts it back at its end. The release tests set genDir and version and lay out
 * release folders before they call updatePriorReleases.
 */
#include "publish.h"

#include <gtest/gtest.h>

#include "helpers.h"
#include "in_memory.h"
#include "json.h"

namespace quorvane {
namespace {

using testkit::bytesOf;

TEST(ManifestText, IsIndentedJsonWithoutFinalLineBreak) {
  Sha256Digest digest;
  std::string err;
  ASSERT_TRUE(testkit::generateSha256(bytesOf("abc"), &digest, &err)) << err;
  current c{"1.3", digest, "fix <&> \"x\"", "2026-12-16 09:05:00"};
  EXPECT_EQ(manifestText(c),
            "{\n"
            "    \"Version\": \"1.3\",\n"
            "    \"Sha256\": \"ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=\",\n"
            "    \"Desc\": \"fix \\u003c\\u0026\\u003e \\\"x\\\"\",\n"
            "    \"UpdateTime\": \"2026-12-16 09:05:00\"\n"
            "}");
}

TEST(FormatUpdateTime, UsesLocalTimeZeroPadded) {
  const char* old = getenv("TZ");
  // Copied, because changing TZ may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  const std::string unset[] = {formatUpdateTime(0), formatUpdateTime(1786943045)};
  testkit::setEnv("TZ", "UTC-2");  // two hours east of UTC, as POSIX reads it
  if (testkit::kPosixHost) {
    EXPECT_EQ(formatUpdateTime(0), "1970-01-01 02:00:00");
    // 1786943045 is 05:04:05 UTC; two hours on, it is 07:04:05.
    EXPECT_EQ(formatUpdateTime(1786943045), "2026-08-17 07:04:05");
  } else {
    // Windows shows the system's zone whatever TZ says, as the tool must.
    EXPECT_EQ(formatUpdateTime(0), unset[0]);
    EXPECT_EQ(formatUpdateTime(1786943045), unset[1]);
    testkit::setEnv("TZ", "Europe/Berlin");
    EXPECT_EQ(formatUpdateTime(1786943045), unset[1]);
  }
  testkit::setEnv("TZ", old ? saved.c_str() : nullptr);
}

class PriorReleases : public testkit::ToolTest {};

TEST_F(PriorReleases, ReportsANewImageThatCannotBeOpened) {
  genDir = at("public");
  version = "1.1";
  ASSERT_TRUE(testkit::makeDir(genDir));
  ASSERT_TRUE(testkit::makeDir(at("public/1.0")));
  testkit::writeText(at("public/1.0/p.gz"), "old");
  // public/1.1/p.gz is missing.
  std::optional<Stop> stop = updatePriorReleases("p");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->status, 1);
  const std::string image = testkit::native(genDir + "/1.1/p.gz");
  EXPECT_EQ(stop->message, "Can't open " + image + ": error: open " + image + ": " +
                               testkit::reason(ENOENT, testkit::kPathNotFound) + "\n");
  // The folder for the patch is made before the new image is opened, so it stays behind after the
  // failure.
  EXPECT_TRUE(testkit::exists(at("public/1.0/1.1")));
}

TEST_F(PriorReleases, PrintsNothingWhenNoEarlierImageExists) {
  genDir = at("public");
  version = "1.1";
  ASSERT_TRUE(testkit::makeDir(genDir));
  ASSERT_TRUE(testkit::makeDir(at("public/1.0")));
  // Neither release holds p.gz here: with no earlier image to start from, the absent new one is
  // not an error.
  EXPECT_FALSE(updatePriorReleases("p").has_value());
  EXPECT_TRUE(testkit::exists(at("public/1.0/1.1")));
}

}  // namespace
}  // namespace quorvane
