// Binary patches in the marker directories (QUORVANE_PATCHES): real binaries
// published as consecutive releases, every patch applied with Debian's
// bspatch, the releases chosen in version order, the tree of today when the
// setting is unset, settings that are no number, patches that would not pay,
// stale ones, and corrupted ones that quorvane-verify catches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "helpers.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testkit::readText;
using testkit::writeText;

// Consecutive builds of one program: a real binary (the first megabytes of
// this test's own executable), then the same with code changed here and
// there, a function inserted and one removed.
std::vector<std::string> releases() {
  std::string build = testkit::ownExecutable().substr(0, 3 << 20);
  std::vector<std::string> builds = {build};
  for (uint32_t n = 1; n <= 3; ++n) {
    for (size_t i = 4096 * n; i < build.size(); i += 65536 + 977 * n) build[i] ^= 0x11;
    build.insert(build.size() / (n + 1), testkit::randomBytes(3000, n));
    build.erase(build.size() / 3 + 1000 * n, 2000);
    builds.push_back(build);
  }
  return builds;
}

class Patches : public testkit::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (std::system("command -v bspatch >/dev/null") != 0)
      GTEST_SKIP() << "needs bspatch (Debian: bsdiff)";
  }
  // Publishes `content` as `version` with QUORVANE_PATCHES set to `patches`.
  testkit::RunResult publishWith(const std::string& content, const std::string& version,
                                 const std::string& patches) {
    writeText(at("app"), content);
    return run({"app", version}, {{"QUORVANE_PATCHES", patches}});
  }
  // Whether bspatch turns `from` into `expected` with the patch at `patch`.
  bool rebuilds(const std::string& from, const std::string& patch, const std::string& expected) {
    writeText(at("from"), from);
    const std::string command =
        "bspatch " + at("from") + " " + at("rebuilt") + " " + at(patch) + " 2>/dev/null";
    return std::system(command.c_str()) == 0 && readText(at("rebuilt")) == expected;
  }
  testkit::RunResult verify(const std::vector<std::string>& args) {
    return testkit::startVerifier(dir_, args).finish();
  }
  // A key pair made by minisign: the secret key at "key", the public one at
  // "key.pub"; false without minisign.
  bool makeKey() {
    return std::system("command -v minisign >/dev/null") == 0 &&
           std::system(
               ("minisign -G -W -p " + at("key.pub") + " -s " + at("key") + " >/dev/null 2>&1")
                   .c_str()) == 0;
  }
};

TEST_F(Patches, EachOfTheLatestReleasesGetsAPatchThatBspatchApplies) {
  const std::vector<std::string> builds = releases();
  // 1.10 comes after 1.9: numbers compare as numbers.
  const char* versions[] = {"1.8", "1.9", "1.10", "1.11"};
  for (size_t i = 0; i < 4; ++i) {
    const testkit::RunResult r = publishWith(builds[i], versions[i], "2");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
  }
  std::vector<std::string> patches = {
      "1.8/1.9/windows-amd64.bsdiff", "1.8/1.10/windows-amd64.bsdiff",
      "1.9/1.10/windows-amd64.bsdiff", "1.9/1.11/windows-amd64.bsdiff",
      "1.10/1.11/windows-amd64.bsdiff"};
  std::sort(patches.begin(), patches.end());
  std::vector<std::string> found;
  for (const std::string& path : testkit::listTree(at("public")))
    if (path.ends_with(".bsdiff")) found.push_back(path);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, patches);
  const std::map<std::string, const std::string*> content = {
      {"1.8", &builds[0]}, {"1.9", &builds[1]}, {"1.10", &builds[2]}, {"1.11", &builds[3]}};
  for (const std::string& patch : patches) {
    SCOPED_TRACE(patch);
    const std::string from = patch.substr(0, patch.find('/'));
    const std::string into =
        patch.substr(from.size() + 1, patch.find('/', from.size() + 1) - from.size() - 1);
    EXPECT_TRUE(rebuilds(*content.at(from), "public/" + patch, *content.at(into)));
    // A patch is only worth it when smaller than the image.
    EXPECT_LT(fs::file_size(at("public/" + patch)),
              fs::file_size(at("public/" + into + "/windows-amd64.gz")) / 4);
  }
  const testkit::RunResult checked = verify({"public"});
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_NE(checked.out.find("images: 4, patches: 5,"), std::string::npos) << checked.out;
}

TEST_F(Patches, UnsetOrZeroLeavesTheTreeOfToday) {
  const std::vector<std::string> builds = releases();
  for (const char* setting : {"", "0"}) {
    SCOPED_TRACE(std::string("QUORVANE_PATCHES=") + setting);
    fs::remove_all(at("public"));
    ASSERT_EQ(publishWith(builds[0], "1.0", setting).status, 0);
    ASSERT_EQ(publishWith(builds[1], "1.1", setting).status, 0);
    EXPECT_EQ(testkit::listTree(at("public")),
              (std::vector<std::string>{"1.0/", "1.0/1.1/", "1.0/windows-amd64.gz", "1.1/",
                                        "1.1/windows-amd64.gz", "windows-amd64.json"}));
  }
}

TEST_F(Patches, ASettingThatIsNoNumberStopsTheRunBeforeItWrites) {
  for (const char* setting : {"x", "-1", "1.5", " 2", "99999"}) {
    SCOPED_TRACE(setting);
    const testkit::RunResult r = publishWith("bin", "1.0", setting);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "invalid value \"" + std::string(setting) +
                         "\" for QUORVANE_PATCHES: a whole number of earlier releases, at most "
                         "9999\n");
    EXPECT_FALSE(testkit::exists(at("public")));
  }
}

TEST_F(Patches, APatchNoSmallerThanTheImageIsNotWritten) {
  // Two unrelated builds: no patch beats the image.
  ASSERT_EQ(publishWith(testkit::randomBytes(200000, 1), "1.0", "1").status, 0);
  ASSERT_EQ(publishWith(testkit::randomBytes(200000, 2), "1.1", "1").status, 0);
  EXPECT_TRUE(fs::is_directory(at("public/1.0/1.1")));
  EXPECT_TRUE(fs::is_empty(at("public/1.0/1.1")));
}

TEST_F(Patches, AStalePatchGoesWhenItsVersionIsPublishedAgain) {
  const std::vector<std::string> builds = releases();
  ASSERT_EQ(publishWith(builds[0], "1.0", "1").status, 0);
  ASSERT_EQ(publishWith(builds[1], "1.1", "1").status, 0);
  ASSERT_TRUE(testkit::exists(at("public/1.0/1.1/windows-amd64.bsdiff")));
  // 1.1 again, another build, no patches asked for: the old patch would
  // rebuild content that the manifest no longer names.
  ASSERT_EQ(publishWith(builds[2], "1.1", "0").status, 0);
  EXPECT_FALSE(testkit::exists(at("public/1.0/1.1/windows-amd64.bsdiff")));
  EXPECT_EQ(verify({"public"}).status, 0);
}

TEST_F(Patches, PatchesAreSignedWhenSigningIsOn) {
  if (!makeKey()) GTEST_SKIP() << "needs minisign (Debian: minisign)";
  const std::vector<std::string> builds = releases();
  for (size_t i = 0; i < 2; ++i) {
    writeText(at("app"), builds[i]);
    const testkit::RunResult r =
        run({"app", i == 0 ? "1.0" : "1.1"},
            {{"QUORVANE_PATCHES", "1"}, {"QUORVANE_SIGNING_KEY", at("key")}});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string patch = at("public/1.0/1.1/windows-amd64.bsdiff");
  EXPECT_EQ(std::system(("minisign -q -Vm " + patch + " -p " + at("key.pub")).c_str()), 0);
  EXPECT_NE(readText(patch + ".minisig").find("\tfile:1.0/1.1/windows-amd64.bsdiff\t"),
            std::string::npos);
  EXPECT_EQ(verify({"-pubkey", at("key.pub"), "public"}).status, 0);
  // A patch without its signature is a problem with the key, as any file is.
  fs::remove(patch + ".minisig");
  const testkit::RunResult r = verify({"-pubkey", at("key.pub"), "public"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("public/1.0/1.1/windows-amd64.bsdiff: not signed"), std::string::npos)
      << r.out;
}

TEST_F(Patches, AReleaseWhoseNameASignatureCannotHoldGetsNoPatch) {
  // A release directory named so that the patch's trusted comment would
  // read "file:linux-amd64.json" then another field, or span two lines.
  if (!makeKey()) GTEST_SKIP() << "needs minisign (Debian: minisign)";
  const std::vector<std::string> builds = releases();
  const std::map<std::string, std::string> signing = {{"QUORVANE_PATCHES", "3"},
                                                      {"QUORVANE_SIGNING_KEY", at("key")}};
  writeText(at("app"), builds[0]);
  ASSERT_EQ(run({"app", "1.0"}, signing).status, 0);
  const std::vector<std::string> hostile = {"linux-amd64.json\tx", "1.0\nfile:x"};
  for (const std::string& name : hostile) {
    fs::create_directories(at("public/" + name));
    fs::copy_file(at("public/1.0/windows-amd64.gz"), at("public/" + name + "/windows-amd64.gz"));
  }
  writeText(at("app"), builds[1]);
  const testkit::RunResult r = run({"app", "1.1"}, signing);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testkit::exists(at("public/1.0/1.1/windows-amd64.bsdiff")));
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(testkit::exists(at("public/" + name + "/1.1")));
    EXPECT_FALSE(testkit::exists(at("public/" + name + "/1.1/windows-amd64.bsdiff")));
  }
  size_t lines = 0;
  for (size_t at = 0; (at = r.out.find(": holds a control character, which a signature can't "
                                       "name: no patch from it\n",
                                       at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, hostile.size()) << r.out;
}

TEST_F(Patches, AnEarlierImageWhoseTrailerClaimsMoreThanItHoldsGetsNoPatch) {
  // Five 24-byte images whose trailers claim 2 GiB each: found out before
  // any memory is spent on what they claim.
  // A gzip header, "x" as a stored block, its CRC-32, and 2^31 - 256 as the size.
  const std::string lie(
      "\x1f\x8b\x08\0\0\0\0\0\0\xff"
      "\x01\x01\0\xfe\xffx"
      "\x83\x16\xdc\x8c\0\xff\xff\x7f",
      24);
  for (int i = 0; i < 5; ++i) {
    fs::create_directories(at("public/1." + std::to_string(i)));
    writeText(at("public/1." + std::to_string(i) + "/windows-amd64.gz"), lie);
  }
  const testkit::RunResult r = publishWith(releases()[0], "2.0", "5");
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 5; ++i) {
    const std::string release = "public/1." + std::to_string(i);
    EXPECT_NE(r.out.find("read " + release +
                         "/windows-amd64.gz: not one whole gzip member (its trailer claims more "
                         "than it could hold)\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(testkit::exists(at(release + "/2.0/windows-amd64.bsdiff")));
  }
}

TEST_F(Patches, PatchesLargerThanTheCheckersMemoryAreCheckedFromTheirFiles) {
  // With a megabyte shared by the threads, neither the 3 MB content that a
  // patch starts from nor a patch of more than a quarter of a thread's share
  // is held: the content goes to a scratch file, the patch is read where it is.
  const std::vector<std::string> builds = releases();
  ASSERT_EQ(publishWith(builds[0], "1.0", "1").status, 0);
  std::string rewritten = builds[1];
  for (size_t i = 0; i < rewritten.size(); i += 4096)
    rewritten.replace(i, 512, testkit::randomBytes(512, static_cast<uint32_t>(i)));
  ASSERT_EQ(publishWith(rewritten, "1.1", "1").status, 0);
  const std::string patch = at("public/1.0/1.1/windows-amd64.bsdiff");
  ASSERT_GT(readText(patch).size(), size_t{256} << 10);
  fs::create_directories(at("scratch"));
  const std::vector<std::string> scratchDir = {"env", "TMPDIR=" + at("scratch")};
  const std::vector<std::string> args = {"-memory", "1", "public"};
  testkit::RunResult r = testkit::startVerifier(dir_, args, scratchDir).finish();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("patches: 1,"), std::string::npos) << r.out;
  // Still checked to the byte.
  std::string p = readText(patch);
  p[p.size() / 2] ^= 0x20;
  writeText(patch, p);
  r = testkit::startVerifier(dir_, args, scratchDir).finish();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("public/1.0/1.1/windows-amd64.bsdiff: "), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(at("scratch")));
}

TEST_F(Patches, ACorruptedPatchIsCaught) {
  const std::vector<std::string> builds = releases();
  ASSERT_EQ(publishWith(builds[0], "1.0", "2").status, 0);
  ASSERT_EQ(publishWith(builds[1], "1.1", "2").status, 0);
  ASSERT_EQ(publishWith(builds[2], "1.2", "2").status, 0);
  const std::string patch = at("public/1.0/1.2/windows-amd64.bsdiff");
  const struct {
    const char* name;
    std::function<void()> corrupt;
    std::string problem;
  } cases[] = {
      {"a changed byte in a block",
       [&] {
         std::string p = readText(patch);
         p[p.size() - 20] ^= 0x40;
         writeText(patch, p);
       },
       "public/1.0/1.2/windows-amd64.bsdiff: the "},
      {"another release's patch",
       [&] {
         fs::copy_file(at("public/1.1/1.2/windows-amd64.bsdiff"), patch,
                       fs::copy_options::overwrite_existing);
       },
       "public/1.0/1.2/windows-amd64.bsdiff: rebuilds content whose SHA-256 is "},
      {"no patch at all", [&] { writeText(patch, "BSDIFF40"); },
       "public/1.0/1.2/windows-amd64.bsdiff: not a BSDIFF40 patch"},
      {"a patch into a release that is gone",
       [&] {
         fs::create_directories(at("public/1.0/0.9"));
         fs::copy_file(at("public/1.1/1.2/windows-amd64.bsdiff"),
                       at("public/1.0/0.9/windows-amd64.bsdiff"));
       },
       "public/1.0/0.9/windows-amd64.bsdiff: a patch into public/0.9/windows-amd64.gz, which is "
       "not there"},
  };
  const std::string whole = readText(patch);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.corrupt();
    const testkit::RunResult r = verify({"public"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out;
    writeText(patch, whole);
    fs::remove_all(at("public/1.0/0.9"));
  }
  EXPECT_EQ(verify({"public"}).status, 0);
}

}  // namespace
}  // namespace quorvane
