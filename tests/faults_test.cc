// Faults while publishing: each leaves the previous release as it was and no
// temporary file behind, and says what went wrong in one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <thread>

#include "helpers.h"
#include "json.h"
#include "sha256.h"

namespace quorvane {
namespace {

using testing::listTree;
using testing::readText;
using testing::writeText;

class Faults : public testing::ScratchDir {
 protected:
  void TearDown() override {
    for (const std::string& m : mounts_) umount2(m.c_str(), MNT_DETACH);
    ScratchDir::TearDown();
  }
  // A tmpfs of `bytes` at `rel`; false when this process may not mount.
  bool mountTmpfs(const std::string& rel, size_t bytes) {
    mkdir(at(rel).c_str(), 0755);
    const std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", at(rel).c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounts_.push_back(at(rel));
    return true;
  }
  testing::RunResult run(const std::vector<std::string>& args) {
    return testing::runTool(dir_, args);
  }
  // Publishes `content` as release `version` into `out` and checks it worked.
  void publish(const std::string& out, const std::string& content, const std::string& version) {
    writeText(at("app"), content);
    testing::RunResult r = run({"-o", out, "app", version});
    ASSERT_EQ(r.status, 0) << r.err;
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

class FullDisk : public Faults, public ::testing::WithParamInterface<DiskCase> {
 protected:
  testing::RunResult runOnDisk(const std::vector<std::string>& args, size_t diskBytes) {
    if (GetParam().tmpfs) return run(args);
    return testing::runTool(dir_, args,
                            {{"LD_PRELOAD", ENOSPC_SHIM},
                             {"QUORVANE_DISK_BYTES", std::to_string(diskBytes)},
                             {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  }
};

TEST_P(FullDisk, KeepsThePreviousRelease) {
  if (GetParam().tmpfs && !mountTmpfs("disk", 1 << 20))
    GTEST_SKIP() << "mounting a tmpfs needs root; the write stand-in case covers a full disk";
  mkdir(at("disk").c_str(), 0755);
  publish("disk/public", "abc", "1.0");
  const auto before = testing::snapshot(at("disk/public"));

  // The image of 1.1 does not fit.
  writeText(at("app"), testing::randomBytes(2 << 20));
  testing::RunResult r = runOnDisk({"-o", "disk/public", "app", "1.1"}, 1 << 20);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: write disk/public/1.1/windows-amd64.gz: No space left on device\n");
  EXPECT_EQ(testing::snapshot(at("disk/public")), before);
  EXPECT_EQ(testing::temporaries(at("disk")), std::vector<std::string>{});

  // Nothing fits any more, not even the manifest.
  if (GetParam().tmpfs) writeText(at("disk/filler"), testing::randomBytes(1 << 20));
  writeText(at("app"), "abcd");
  r = runOnDisk({"-o", "disk/public", "app", "1.2"}, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: write disk/public/windows-amd64.json: No space left on device\n");
  EXPECT_EQ(testing::snapshot(at("disk/public")), before);
  EXPECT_EQ(testing::temporaries(at("disk")), std::vector<std::string>{});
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
  const auto before = testing::snapshot(at("ro/public"));
  // Root passes permission bits by, so as root the file system itself is read-only.
  if (root)
    ASSERT_EQ(mount(nullptr, at("ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  else
    chmod(at("ro/public").c_str(), 0555);
  testing::RunResult r = run({"-o", "ro/public", "app", "1.1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string("panic: open ro/public/windows-amd64.json: ") +
                       (root ? "Read-only file system" : "Permission denied") + "\n");
  EXPECT_EQ(testing::snapshot(at("ro/public")), before);
  EXPECT_EQ(testing::temporaries(at("ro")), std::vector<std::string>{});
}

TEST_F(Faults, OutputPathUnderAFile) {
  publish("public", "abc", "1.0");
  const auto before = testing::snapshot(at("public"));
  writeText(at("afile"), "x");
  testing::RunResult r = run({"-o", "afile/out", "app", "1.1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: open afile/out/windows-amd64.json: Not a directory\n");
  EXPECT_EQ(testing::snapshot(at("public")), before);
  EXPECT_EQ(readText(at("afile")), "x");
  EXPECT_EQ(testing::temporaries(dir_), std::vector<std::string>{});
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
  testing::RunResult r = run({"bin", "1.1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.ends_with("\nopen bin/b: No such file or directory\n")) << r.out;
  EXPECT_EQ(r.err, "panic: open bin/b: No such file or directory\n");
  EXPECT_EQ(readText(at("public/b.json")), oldB);
  EXPECT_TRUE(testing::exists(at("public/1.1/a.gz")));
  EXPECT_FALSE(testing::exists(at("public/1.1/b.gz")));
  EXPECT_EQ(testing::temporaries(dir_), std::vector<std::string>{});
}

// The digest named by the manifest at `path`, as Base64.
std::string manifestDigest(const std::string& path) {
  std::smatch m;
  const std::string text = readText(path);
  if (!std::regex_search(text, m, std::regex(R"re("Sha256": "([A-Za-z0-9+/=]{44})")re"))) return "";
  return m[1];
}

std::string digestOf(const std::string& data) {
  return base64(generateSha256({reinterpret_cast<const uint8_t*>(data.data()), data.size()}));
}

TEST_F(Faults, InputThatShrinksWhileRead) {
  // Whenever the truncation lands, the manifest describes the image.
  const std::string data = testing::randomBytes(3 << 20) + std::string(40 << 20, 'z');
  writeText(at("app"), data);
  testing::RunningTool tool = testing::startTool(dir_, {"app", "1.0"});
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(truncate(at("app").c_str(), 1 << 20), 0);
  testing::RunResult r = tool.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  std::optional<std::string> image = testing::gunzip(readText(at("public/1.0/windows-amd64.gz")));
  ASSERT_TRUE(image.has_value());
  EXPECT_GE(image->size(), size_t{1} << 20);
  EXPECT_TRUE(*image == data.substr(0, image->size()));
  EXPECT_EQ(manifestDigest(at("public/windows-amd64.json")), digestOf(*image));
}

TEST_F(Faults, InterruptEndsAsTheSignalWouldAndKeepsTheRelease) {
  // Directory mode: a is published, then the tool waits to open the pipe b.
  mkdir(at("bin").c_str(), 0755);
  writeText(at("bin/a"), "abc");
  writeText(at("bin/b"), "abc");
  ASSERT_EQ(run({"bin", "1.0"}).status, 0);
  const auto before = testing::snapshot(at("public"));
  unlink(at("bin/b").c_str());
  ASSERT_EQ(mkfifo(at("bin/b").c_str(), 0644), 0);
  writeText(at("bin/a"), "abcd");
  testing::RunningTool tool = testing::startTool(dir_, {"bin", "1.1"});
  for (int i = 0; i < 1000 && !testing::exists(at("public/1.1/a.gz")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(tool.pid, SIGINT);
  testing::RunResult r = tool.finish();
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readText(at("public/b.json")), before.at("b.json"));
  EXPECT_EQ(manifestDigest(at("public/a.json")), digestOf("abcd"));
  EXPECT_EQ(testing::temporaries(dir_), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvane
