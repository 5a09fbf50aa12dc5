// Faults while publishing: each leaves the previous release as it was and no
// temporary file behind, and says what went wrong in one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "gzip.h"
#include "helpers.h"
#include "in_memory.h"

namespace quorvane {
namespace {

using testkit::listTree;
using testkit::readText;
using testkit::writeText;

class Faults : public testkit::ToolTest {
 protected:
  void TearDown() override {
    for (const std::string& m : mounts_) umount2(m.c_str(), MNT_DETACH);
    ToolTest::TearDown();
  }
  // A tmpfs of `bytes` at `rel`; false when this process may not mount.
  bool mountTmpfs(const std::string& rel, size_t bytes) {
    mkdir(at(rel).c_str(), 0755);
    const std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", at(rel).c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounts_.push_back(at(rel));
    return true;
  }
  std::vector<std::string> mounts_;
};

// A full disk, made in two ways: a 1 MiB tmpfs where this process may mount
// one (as root), and everywhere a write() stand-in loaded with LD_PRELOAD
// that fails with ENOSPC once 1 MiB went into the tool's temporary files.
struct DiskCase {
  const char* name;
  bool tmpfs;
};

void PrintTo(const DiskCase& c, std::ostream* os) {
  *os << c.name;
}

class FullDisk : public Faults, public ::testing::WithParamInterface<DiskCase> {
 protected:
  testkit::RunResult runOnDisk(const std::vector<std::string>& args, size_t diskBytes) {
    if (GetParam().tmpfs) return run(args);
    return testkit::runTool(
        dir_, args, testkit::faultShim({{"QUORVANE_DISK_BYTES", std::to_string(diskBytes)}}));
  }
};

TEST_P(FullDisk, KeepsThePreviousRelease) {
  if (GetParam().tmpfs && !mountTmpfs("disk", 1 << 20))
    GTEST_SKIP() << "mounting a tmpfs needs root; the write stand-in case covers a full disk";
  mkdir(at("disk").c_str(), 0755);
  publish("disk/public", "abc", "1.0");
  const auto before = testkit::snapshot(at("disk/public"));

  // The image of 1.1 does not fit.
  writeText(at("app"), testkit::randomBytes(2 << 20));
  testkit::RunResult r = runOnDisk({"-o", "disk/public", "app", "1.1"}, 1 << 20);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: write disk/public/1.1/windows-amd64.gz: No space left on device\n");
  EXPECT_EQ(testkit::snapshot(at("disk/public")), before);
  EXPECT_EQ(testkit::temporaries(at("disk")), std::vector<std::string>{});

  // Nothing fits any more: the image, written while it is compressed, fails first.
  if (GetParam().tmpfs) writeText(at("disk/filler"), testkit::randomBytes(1 << 20));
  writeText(at("app"), "abcd");
  r = runOnDisk({"-o", "disk/public", "app", "1.2"}, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: write disk/public/1.2/windows-amd64.gz: No space left on device\n");
  EXPECT_EQ(testkit::snapshot(at("disk/public")), before);
  EXPECT_EQ(testkit::temporaries(at("disk")), std::vector<std::string>{});
  if (GetParam().tmpfs) return;

  // Room for the image, but not for the manifest.
  std::vector<uint8_t> image;
  std::string err;
  ASSERT_TRUE(testkit::gzipImage(testkit::bytesOf("abcd"), {}, &image, &err)) << err;
  r = runOnDisk({"-o", "disk/public", "app", "1.2"}, image.size());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: write disk/public/windows-amd64.json: No space left on device\n");
  EXPECT_EQ(testkit::snapshot(at("disk/public")), before);
  EXPECT_EQ(testkit::temporaries(at("disk")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Faults, FullDisk,
                         ::testing::Values(DiskCase{"Tmpfs", true},
                                           DiskCase{"WriteStandIn", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Faults, ReadOnlyOutputDirectory) {
  const bool root = geteuid() == 0;
  if (root && !mountTmpfs("ro", 1 << 20)) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (!root) mkdir(at("ro").c_str(), 0755);
  publish("ro/public", "abc", "1.0");
  const auto before = testkit::snapshot(at("ro/public"));
  // Root passes permission bits by, so as root the file system itself is read-only.
  if (root)
    ASSERT_EQ(mount(nullptr, at("ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  else
    chmod(at("ro/public").c_str(), 0555);
  testkit::RunResult r = run({"-o", "ro/public", "app", "1.1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string("panic: open ro/public/windows-amd64.json: ") +
                       (root ? "Read-only file system" : "Permission denied") + "\n");
  EXPECT_EQ(testkit::snapshot(at("ro/public")), before);
  EXPECT_EQ(testkit::temporaries(at("ro")), std::vector<std::string>{});
}

TEST_F(Faults, OutputPathUnderAFile) {
  publish("public", "abc", "1.0");
  const auto before = testkit::snapshot(at("public"));
  writeText(at("afile"), "x");
  testkit::RunResult r = run({"-o", "afile/out", "app", "1.1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: open afile/out/windows-amd64.json: Not a directory\n");
  EXPECT_EQ(testkit::snapshot(at("public")), before);
  EXPECT_EQ(readText(at("afile")), "x");
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
}

TEST_F(Faults, InputThatDisappearsAfterTheListing) {
  // A listed entry that can't be opened: a link to nothing.
  mkdir(at("bin").c_str(), 0755);
  writeText(at("bin/a"), "abc");
  writeText(at("bin/b"), "abc");
  ASSERT_EQ(run({"bin", "1.0"}).status, 0);
  const std::string oldB = readText(at("public/b.json"));
  unlink(at("bin/b").c_str());
  ASSERT_EQ(symlink("gone", at("bin/b").c_str()), 0);
  testkit::RunResult r = run({"bin", "1.1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.ends_with("\nopen bin/b: No such file or directory\n")) << r.out;
  EXPECT_EQ(r.err, "panic: open bin/b: No such file or directory\n");
  EXPECT_EQ(readText(at("public/b.json")), oldB);
  EXPECT_TRUE(testkit::exists(at("public/1.1/a.gz")));
  EXPECT_FALSE(testkit::exists(at("public/1.1/b.gz")));
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
}

TEST_F(Faults, InputChangedWhileReadIsNotPublished) {
  // A binary still being written when the publish starts: once the tool has
  // read its first chunk (and waits, held by the read() stand-in), it shrinks
  // or grows.
  const struct {
    const char* name;
    void (*change)(const std::string& path);
  } cases[] = {
      {"shrinks", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 1 << 20), 0); }},
      {"grows", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
  };
  publish("public", "abc", "1.0");
  const auto before = testkit::snapshot(at("public"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(at("app.held").c_str());
    unlink(at("app.go").c_str());
    writeText(at("app"), testkit::randomBytes(6 << 20));
    testkit::RunningTool tool = testkit::startTool(
        dir_, {"app", "1.1"}, {}, testkit::faultShim({{"QUORVANE_HOLD_READ", at("app")}}));
    ASSERT_TRUE(testkit::waitFor([&] { return testkit::exists(at("app.held")); }));
    c.change(at("app"));
    writeText(at("app.go"), "");
    testkit::RunResult r;
    ASSERT_TRUE(tool.finishWithin(60, &r));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "panic: read app: file changed as we read it\n");
    EXPECT_EQ(testkit::snapshot(at("public")), before);
    EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
  }
}

TEST_F(Faults, PublishThatTakesLongShowsProgressOnATerminal) {
#ifdef QUORVANE_EMULATOR
  GTEST_SKIP() << "runs the tool under script(1), without the emulator";
#else
  if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "needs script (util-linux)";
  // The run is held in its read of the input until the progress line shows.
  writeText(at("app"), testkit::randomBytes(6 << 20));
  testkit::RunningTool tool = testkit::startTool(
      dir_, {"app", "1.0"}, {"bash", "-c", "exec script -qec \"$*\" /dev/null", "-"},
      testkit::faultShim({{"QUORVANE_HOLD_READ", at("app")}}));
  ASSERT_TRUE(testkit::waitFor([&] { return testkit::exists(at("app.held")); }));
  const std::string line = "\rquorvane: windows-amd64: ";
  EXPECT_TRUE(
      testkit::waitFor([&] { return readText(tool.outName).find(line) != std::string::npos; }));
  writeText(at("app.go"), "");
  testkit::RunResult r;
  ASSERT_TRUE(tool.finishWithin(60, &r));
  EXPECT_EQ(r.status, 0) << r.out;
  static const std::regex shown(
      R"(\rquorvane: windows-amd64: [0-6] of 6 MiB \(\d+%\) read, \d+ MiB compressed *)");
  EXPECT_TRUE(std::regex_search(r.out, shown)) << r.out;
  // Erased at the end: blanks between two carriage returns, and nothing of
  // the line after them.
  static const std::regex erased(R"(\r +\r[^\r]*$)");
  EXPECT_TRUE(std::regex_search(r.out, erased)) << r.out;
  // Not a terminal: nothing on standard error.
  r = run({"app", "1.1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
#endif
}

TEST_F(Faults, InterruptBetweenImageAndManifestPutsTheReplacedImageBack) {
  // Republishing 1.0: the run is held once the new image is in place
  // (through the rename() stand-in), before the manifest's rename, and
  // interrupted.
  publish("public", "abc", "1.0");
  const auto before = testkit::snapshot(at("public"));
  writeText(at("app"), "abcd");
  testkit::RunningTool tool =
      testkit::startTool(dir_, {"app", "1.0"}, {},
                         testkit::faultShim({{"QUORVANE_HOLD_AFTER_RENAME", ".gz:" + at("held")}}));
  ASSERT_TRUE(testkit::waitFor([&] { return testkit::exists(at("held")); }));
  EXPECT_EQ(testkit::gunzip(readText(at("public/1.0/windows-amd64.gz"))), "abcd");
  kill(tool.pid, SIGINT);
  testkit::RunResult r;
  ASSERT_TRUE(tool.finishWithin(20, &r));
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(testkit::snapshot(at("public")), before);
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
}

TEST_F(Faults, ManifestThatCannotBeReplacedLeavesTheReleaseAsItWas) {
  // The image is in place when the manifest's rename fails (through the
  // rename() stand-in): the image it replaced goes back, so the manifest
  // still describes its release.
  const struct {
    const char* name;
    const char* version;  // the second publish's
    const char* after;    // what the fatal stop says after its first line
  } cases[] = {
      {"same version again", "2.0",
       "release 2.0 of windows-amd64 was not published; public/2.0/windows-amd64.gz is as it "
       "was\n"},
      {"new version", "3.0", "release 3.0 of windows-amd64 was not published\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(at("public"));
    publish("public", "abc", "2.0");
    const auto before = testkit::snapshot(at("public"));
    writeText(at("app"), "abcd");
    testkit::RunResult r =
        run({"app", c.version}, testkit::faultShim({{"QUORVANE_FAIL_RENAME", ".json"}}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "panic: rename public/windows-amd64.json: Input/output error\n" +
                         std::string(c.after));
    EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
    testkit::expectConsistentTree(at("public"));
    EXPECT_EQ(readText(at("public/2.0/windows-amd64.gz")), before.at("2.0/windows-amd64.gz"));
    EXPECT_EQ(readText(at("public/windows-amd64.json")), before.at("windows-amd64.json"));
  }
}

TEST_F(Faults, FifoAtAnEarlierImageDoesNotHangTheRun) {
  publish("public", "abc", "1.0");
  unlink(at("public/1.0/windows-amd64.gz").c_str());
  ASSERT_EQ(mkfifo(at("public/1.0/windows-amd64.gz").c_str(), 0644), 0);
  writeText(at("app"), "abcd");
  testkit::RunningTool tool = testkit::startTool(dir_, {"app", "1.1"});
  testkit::RunResult r;
  ASSERT_TRUE(tool.finishWithin(20, &r)) << "the run hung on the FIFO";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::manifestDigest(at("public/windows-amd64.json")), testkit::digestOf("abcd"));
}

TEST_F(Faults, MarkerDirectoriesThatCannotBeMadeAreReported) {
  // 1.0 refuses new entries; 2.0 already holds a file named after the new
  // version, which counts as done.
  const bool root = geteuid() == 0;
  mkdir(at("public").c_str(), 0755);
  if (root && !mountTmpfs("public/1.0", 1 << 20)) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (!root) mkdir(at("public/1.0").c_str(), 0755);
  mkdir(at("public/2.0").c_str(), 0755);
  writeText(at("public/2.0/3.0"), "");
  if (root)
    ASSERT_EQ(mount(nullptr, at("public/1.0").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
              0);
  else
    chmod(at("public/1.0").c_str(), 0555);
  writeText(at("app"), "abc");
  testkit::RunResult r = run({"app", "3.0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("\npublic\nmkdir public/1.0/3.0: " +
                              std::string(root ? "Read-only file system" : "Permission denied") +
                              "\n"))
      << r.out;
  EXPECT_TRUE(testkit::exists(at("public/3.0/windows-amd64.gz")));
}

// The host pid of the only child of `pid`; -1 while there is none.
int childOf(int pid) {
  const std::string p =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  int child = -1;
  std::istringstream(readText(p)) >> child;
  return child;
}

TEST_F(Faults, TerminatedAsProcessOneOfAContainer) {
  // Without an init, the tool is process 1 of its pid namespace, and the
  // kernel ignores for it every signal it does not handle itself.
  if (geteuid() != 0 || std::system("unshare --pid --fork true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "a pid namespace needs root (unshare --pid)";
  ASSERT_EQ(mkfifo(at("app").c_str(), 0644), 0);
  // This test is the FIFO's writer, and writes nothing: the tool opens it,
  // creates its temporaries and waits for data.
  const int writer = open(at("app").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  testkit::RunningTool tool =
      testkit::startTool(dir_, {"app", "1.0"}, {"unshare", "--pid", "--fork", "--kill-child"});
  int quorvanePid = -1;
  ASSERT_TRUE(testkit::waitFor([&] {
    quorvanePid = childOf(tool.pid);
    return quorvanePid > 0 && testkit::temporaries(at("public")).size() == 2;
  }));
  kill(quorvanePid, SIGTERM);
  testkit::RunResult r;
  const bool ended = tool.finishWithin(5, &r);
  close(writer);
  if (!ended) FAIL() << "SIGTERM did not end the run";
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_FALSE(testkit::exists(at("public/windows-amd64.json")));
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
}

TEST_F(Faults, InterruptEndsAsTheSignalWouldAndKeepsTheRelease) {
  // Directory mode: a is published, then the tool is held in its read of b,
  // with b's temporaries made.
  mkdir(at("bin").c_str(), 0755);
  writeText(at("bin/a"), "abc");
  writeText(at("bin/b"), "abc");
  ASSERT_EQ(run({"bin", "1.0"}).status, 0);
  const auto before = testkit::snapshot(at("public"));
  writeText(at("bin/a"), "abcd");
  testkit::RunningTool tool = testkit::startTool(
      dir_, {"bin", "1.1"}, {}, testkit::faultShim({{"QUORVANE_HOLD_READ", at("bin/b")}}));
  ASSERT_TRUE(testkit::waitFor([&] {
    return testkit::exists(at("bin/b.held")) && testkit::temporaries(at("public")).size() == 2;
  }));
  kill(tool.pid, SIGINT);
  testkit::RunResult r = tool.finish();
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testkit::exists(at("public/1.1/a.gz")));
  EXPECT_EQ(readText(at("public/b.json")), before.at("b.json"));
  EXPECT_EQ(testkit::manifestDigest(at("public/a.json")), testkit::digestOf("abcd"));
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvane
