// Publishers that share one output directory: runs at the same time, runs in
// separate pid namespaces (as containers on one volume, each its own process
// 1), and the temporaries that killed runs leave behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "helpers.h"

namespace quorvane {
namespace {

using testkit::readText;
using testkit::writeText;

const std::string kWaiting = "waiting for another run to finish publishing into public\n";

class SharedOutput : public testkit::ToolTest {};

TEST_F(SharedOutput, ARunWaitsWhileAnotherHoldsTheDirectory) {
  writeText(at("app"), "abc");
  ASSERT_EQ(testkit::runTool(dir_, {"app", "1.0"}).status, 0);
  const auto before = testkit::snapshot(at("public"));

  // This test holds the lock as a publisher would.
  const int held = open(at("public").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  writeText(at("app"), "abcd");
  testkit::RunningTool tool = testkit::startTool(dir_, {"app", "1.1"});
  // The tool says that it waits right before it waits for the lock.
  EXPECT_TRUE(testkit::waitFor([&] { return tool.errSoFar() == kWaiting; })) << tool.errSoFar();
  EXPECT_EQ(testkit::snapshot(at("public")), before);  // nothing written while it waits

  close(held);
  testkit::RunResult r;
  ASSERT_TRUE(tool.finishWithin(20, &r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kWaiting);
  EXPECT_EQ(testkit::manifestDigest(at("public/windows-amd64.json")), testkit::digestOf("abcd"));
  EXPECT_TRUE(testkit::exists(at("public/1.0/1.1")));
}

TEST_F(SharedOutput, ARunIntoAnOuterDirectoryLeavesAnInnerRunsTemporaries) {
  // A run into public/assets, its own output directory with its own lock,
  // waits for its input with its temporaries made; meanwhile a run into
  // public, which sweeps what killed runs left below it, comes and goes.
  ASSERT_TRUE(testkit::makeDir(at("public")));
  ASSERT_TRUE(testkit::makeDir(at("public/assets")));
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  const int writer = open(at("fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  testkit::RunningTool inner = testkit::startTool(dir_, {"-o", "public/assets", "fifo", "2.0"});
  ASSERT_TRUE(
      testkit::waitFor([&] { return testkit::temporaries(at("public/assets")).size() == 2; }));

  writeText(at("app"), "abc");
  testkit::RunResult outer = testkit::runTool(dir_, {"-o", "public", "app", "1.0"});
  EXPECT_EQ(outer.status, 0) << outer.err;
  EXPECT_EQ(testkit::temporaries(at("public/assets")).size(), 2u);

  ASSERT_EQ(write(writer, "abcd", 4), 4);
  close(writer);
  testkit::RunResult r;
  ASSERT_TRUE(inner.finishWithin(20, &r));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::manifestDigest(at("public/assets/windows-amd64.json")),
            testkit::digestOf("abcd"));
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
}

// How the concurrent publishers run.
struct Launch {
  const char* name;
  std::vector<std::string> wrapper;
};

void PrintTo(const Launch& launch, std::ostream* os) {
  *os << launch.name;
}

class Concurrent : public SharedOutput, public ::testing::WithParamInterface<Launch> {};

TEST_P(Concurrent, PublishesOfOneVersionEndWithAMatchingManifestAndImage) {
  if (!GetParam().wrapper.empty() &&
      (geteuid() != 0 || std::system("unshare --pid --fork true >/dev/null 2>&1") != 0))
    GTEST_SKIP() << "a pid namespace needs root (unshare --pid)";
  writeText(at("app"), "abc");
  ASSERT_EQ(testkit::runTool(dir_, {"app", "1.0"}).status, 0);
  // Three pipelines publish 2.0 at once, each with its own build of the binary.
  constexpr int kRounds = 6, kRuns = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<testkit::RunningTool> tools;
    for (int k = 0; k < kRuns; ++k) {
      const std::string app = "app" + std::to_string(k);
      writeText(at(app), testkit::sampleBytes((3 << 20) + k, round * kRuns + k));
      tools.push_back(testkit::startTool(dir_, {app, "2.0"}, GetParam().wrapper));
    }
    for (testkit::RunningTool& tool : tools) {
      testkit::RunResult r;
      ASSERT_TRUE(tool.finishWithin(60, &r));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.err.empty() || r.err == kWaiting) << r.err;
    }
    testkit::expectConsistentTree(at("public"));
    EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(SharedOutput, Concurrent,
                         ::testing::Values(Launch{"Processes", {}},
                                           Launch{"PidNamespaces",
                                                  {"unshare", "--pid", "--fork", "--kill-child"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SharedOutput, TemporariesOfKilledRunsAreReclaimed) {
  for (const char* d : {"public", "public/1.0", "public/1.0/0.9", "public/assets"})
    mkdir(at(d).c_str(), 0755);
  // What killed runs leave: temporaries of manifests and images, of this
  // version of the tool and of older ones.
  for (const char* t : {"public/.quorvane-AAAAAAAAAAAA.tmp", "public/.windows-amd64.json.77.tmp",
                        "public/1.0/.quorvane-BBBBBBBBBBBB.tmp", "public/1.0/.linux-arm64.gz.8.tmp",
                        "public/assets/.quorvane-CCCCCCCCCCCC.tmp"})
    writeText(at(t), "partial");
  // What is not ours: other files, and a directory no publish writes into.
  for (const char* t : {"public/notes.tmp", "public/.hidden", "public/assets/.keep.tmp",
                        "public/1.0/0.9/.quorvane-DDDDDDDDDDDD.tmp"})
    writeText(at(t), "keep");
  writeText(at("app"), "abc");
  testkit::RunResult r = testkit::runTool(dir_, {"app", "1.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::listTree(at("public")),
            (std::vector<std::string>{".hidden", "1.0/", "1.0/0.9/",
                                      "1.0/0.9/.quorvane-DDDDDDDDDDDD.tmp", "1.0/1.1/", "1.1/",
                                      "1.1/windows-amd64.gz", "assets/", "assets/.keep.tmp",
                                      "assets/1.1/", "notes.tmp", "windows-amd64.json"}));
}

}  // namespace
}  // namespace quorvane
