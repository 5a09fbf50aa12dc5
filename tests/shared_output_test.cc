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

using testing::readText;
using testing::writeText;

const std::string kWaiting = "waiting for another run to finish publishing into public\n";

class SharedOutput : public testing::ScratchDir {};

TEST_F(SharedOutput, ARunWaitsWhileAnotherHoldsTheDirectory) {
  writeText(at("app"), "abc");
  ASSERT_EQ(testing::runTool(dir_, {"app", "1.0"}).status, 0);
  const auto before = testing::snapshot(at("public"));

  // This test holds the lock as a publisher would.
  const int held = open(at("public").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  writeText(at("app"), "abcd");
  testing::RunningTool tool = testing::startTool(dir_, {"app", "1.1"});
  EXPECT_TRUE(testing::waitFor([&] { return !tool.errSoFar().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(tool.errSoFar(), kWaiting);
  EXPECT_EQ(testing::snapshot(at("public")), before);  // nothing written while it waits

  close(held);
  testing::RunResult r;
  ASSERT_TRUE(tool.finishWithin(20, &r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kWaiting);
  EXPECT_EQ(testing::manifestDigest(at("public/windows-amd64.json")), testing::digestOf("abcd"));
  EXPECT_TRUE(testing::exists(at("public/1.0/1.1")));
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
  ASSERT_EQ(testing::runTool(dir_, {"app", "1.0"}).status, 0);
  // Three pipelines publish 2.0 at once, each with its own build of the binary.
  constexpr int kRounds = 6, kRuns = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<testing::RunningTool> tools;
    for (int k = 0; k < kRuns; ++k) {
      const std::string app = "app" + std::to_string(k);
      writeText(at(app), testing::sampleBytes((3 << 20) + k, round * kRuns + k));
      tools.push_back(testing::startTool(dir_, {app, "2.0"}, GetParam().wrapper));
    }
    for (testing::RunningTool& tool : tools) {
      testing::RunResult r;
      ASSERT_TRUE(tool.finishWithin(60, &r));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.err.empty() || r.err == kWaiting) << r.err;
    }
    testing::expectConsistentTree(at("public"));
    EXPECT_EQ(testing::temporaries(dir_), std::vector<std::string>{});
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
  testing::RunResult r = testing::runTool(dir_, {"app", "1.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::listTree(at("public")),
            (std::vector<std::string>{".hidden", "1.0/", "1.0/0.9/",
                                      "1.0/0.9/.quorvane-DDDDDDDDDDDD.tmp", "1.0/1.1/", "1.1/",
                                      "1.1/windows-amd64.gz", "assets/", "assets/.keep.tmp",
                                      "assets/1.1/", "notes.tmp", "windows-amd64.json"}));
}

}  // namespace
}  // namespace quorvane
