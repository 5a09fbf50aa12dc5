// Tight limits and what they send: an address-space limit that leaves room
// for few threads or none, a file-size limit, standard streams that nobody
// reads, and an output directory that can't be locked. Each run finishes its
// work or ends by a fatal stop that leaves no temporary behind; none aborts
// or dies of a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "helpers.h"

namespace quorvane {
namespace {

using testkit::readText;
using testkit::writeText;

class Limits : public testkit::ToolTest {
 protected:
  // Runs the tool under the shell's `ulimit` settings `limits` (as in "-v 30000").
  testkit::RunResult runLimited(const std::string& limits, const std::vector<std::string>& args) {
    testkit::RunningTool tool =
        testkit::startTool(dir_, args, {"bash", "-c", "ulimit " + limits + " && exec \"$@\"", "-"});
    return tool.finish();
  }
};

TEST_F(Limits, LittleAddressSpaceCompressesWithTheThreadsThereAreOrStopsCleanly) {
  if (testkit::kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs far more address space";
#ifdef QUORVANE_EMULATOR
  GTEST_SKIP() << "qemu-user reserves the guest's address space up front";
#endif
  // Three chunks of input; the image must be the same bytes as without limits.
  const std::string data = testkit::sampleBytes(6 << 20);
  writeText(at("app"), data);
  ASSERT_EQ(run({"-o", "free", "app", "1.0"}).status, 0);
  const std::string image = readText(at("free/1.0/windows-amd64.gz"));
  // From no room for a helper thread to room for several; the smallest
  // leaves no room to publish at all.
  int published = 0;
  for (const char* kib : {"12000", "25000", "30000", "40000", "60000"}) {
    SCOPED_TRACE(kib);
    std::filesystem::remove_all(at("out"));
    testkit::RunResult r = runLimited(std::string("-v ") + kib, {"-o", "out", "app", "1.0"});
    EXPECT_TRUE(r.status == 0 || r.status == 2) << r.status << " " << r.err;
    if (r.status == 0) {
      ++published;
      EXPECT_EQ(readText(at("out/1.0/windows-amd64.gz")), image);
      EXPECT_EQ(testkit::manifestDigest(at("out/windows-amd64.json")), testkit::digestOf(data));
    } else {
      EXPECT_TRUE(r.err.starts_with("panic: ") && r.err.find("out of memory") != std::string::npos)
          << r.err;
    }
    EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
  }
  EXPECT_GE(published, 3);
}

TEST_F(Limits, FileSizeLimitIsAWriteError) {
  publish("public", "abc", "1.0");
  const auto before = testkit::snapshot(at("public"));
  writeText(at("app"), testkit::randomBytes(2 << 20));
  testkit::RunResult r = runLimited("-f 1024", {"app", "1.1"});  // 1 MiB
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: write public/1.1/windows-amd64.gz: File too large\n");
  EXPECT_EQ(testkit::snapshot(at("public")), before);
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
}

TEST_F(Limits, StreamsThatNobodyReadsDoNotStopTheWork) {
  const struct {
    const char* name;
    bool closeErr;
    const char* input;
    int status;
  } cases[] = {
      {"output closed", false, "app", 0},
      {"both closed", true, "app", 0},
      {"both closed, missing input", true, "missing", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(at("public"));
    publish("public", "abc", "1.0");
    publish("public", "abcd", "1.1");
    writeText(at("app"), "abcde");
    testkit::RunResult r = testkit::runToolIntoClosedPipe(dir_, {c.input, "2.0"}, c.closeErr);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
    if (c.status != 0) continue;
    // The publish and the whole walk were done.
    EXPECT_EQ(testkit::manifestDigest(at("public/windows-amd64.json")), testkit::digestOf("abcde"));
    EXPECT_TRUE(testkit::exists(at("public/1.0/2.0")));
    EXPECT_TRUE(testkit::exists(at("public/1.1/2.0")));
  }
}

TEST_F(Limits, LockThatCannotBeTakenStopsTheRunUnlessLockingIsUnsupported) {
  const struct {
    const char* name;
    int error;  // what flock() on the output directory fails with
    int status;
    std::string err;
    std::string notice;  // the line on standard output after the echo lines
  } cases[] = {
      {"no locks on this file system", ENOLCK, 0, "", "lock public: No locks available\n"},
      {"locks not supported", EOPNOTSUPP, 0, "", "lock public: Operation not supported\n"},
      {"the lock fails", EIO, 2, "panic: lock public: Input/output error\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(at("public"));
    publish("public", "abc", "1.0");
    const auto before = testkit::snapshot(at("public"));
    writeText(at("app"), "abcd");
    testkit::RunResult r =
        run({"app", "1.1"},
            testkit::faultShim({{"QUORVANE_FAIL_DIRECTORY_LOCK", std::to_string(c.error)}}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.ends_with("\npublic\n" + c.notice)) << r.out;
    if (c.status == 0)
      EXPECT_EQ(testkit::manifestDigest(at("public/windows-amd64.json")),
                testkit::digestOf("abcd"));
    else
      EXPECT_EQ(testkit::snapshot(at("public")), before);
  }
}

TEST_F(Limits, OutputDirectoryThatCannotBeReadStopsTheRun) {
  // Writable but not readable: neither locked nor listed, so no run into it
  // could be kept from another's way. Root reads everything: the run goes
  // as another user then.
  std::vector<std::string> asUser;
  if (geteuid() == 0) {
    asUser = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  ASSERT_TRUE(testkit::makeDir(at("out")));
  writeText(at("app"), "abc");
  if (geteuid() == 0) {
    ASSERT_EQ(chown(at("out").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod(at("out").c_str(), 0300), 0);
  testkit::RunResult r = testkit::startTool(dir_, {"-o", "out", "app", "1.0"}, asUser).finish();
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.err, "panic: open out: Permission denied\n");
  chmod(at("out").c_str(), 0755);
  EXPECT_EQ(testkit::listTree(at("out")), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvane
