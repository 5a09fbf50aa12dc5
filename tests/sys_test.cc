#include "sys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "helpers.h"
#include "temp_name.h"

namespace quorvane {
namespace {

class Sys : public testing::ScratchDir {};

using testing::bytesOf;
using testing::reason;

// `text` as two parts, so the writer has to join them.
std::vector<std::span<const uint8_t>> parts(const std::string& text) {
  const size_t half = text.size() / 2;
  return {bytesOf(text).first(half), bytesOf(text).subspan(half)};
}

TEST_F(Sys, AtomicWriteReplacesWholeAndKeepsBits) {
  testing::writeText(at("f"), "a much longer old content", 0604);
  std::string err;
  ASSERT_TRUE(writeFileAtomic(at("f"), parts("new"), &err)) << err;
  EXPECT_EQ(testing::readText(at("f")), "new");
  if (testing::kPosixHost) {
    EXPECT_EQ(testing::modeOf(at("f")), 0604u);
  }
  EXPECT_EQ(testing::listTree(dir_), std::vector<std::string>{"f"});
}

TEST_F(Sys, AtomicWriteFailureNamesTheDestination) {
  std::string err;
  EXPECT_FALSE(writeFileAtomic(at("missing/f"), parts("x"), &err));
  EXPECT_EQ(err, "open " + at("missing/f") + ": " + reason(ENOENT, testing::kPathNotFound));
  testing::makeDir(at("d"));
  testing::makeDir(at("d/dir"));
  EXPECT_FALSE(writeFileAtomic(at("d/dir"), parts("x"), &err));
  EXPECT_EQ(err, "rename " + at("d/dir") + ": " + reason(EISDIR, testing::kAccessDenied));
  EXPECT_EQ(testing::listTree(at("d")), std::vector<std::string>{"dir/"});
}

TEST_F(Sys, PendingFileLeavesNothingUntilCommitted) {
  testing::writeText(at("m.json"), "old");
  std::string err;
  {
    PendingFile pending;
    ASSERT_TRUE(pending.write(at("m.json"), bytesOf("new"), &err)) << err;
    EXPECT_EQ(testing::readText(at("m.json")), "old");
    const std::vector<std::string> files = testing::listTree(dir_);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1], "m.json");
    EXPECT_TRUE(isTemporaryName(files[0])) << files[0];
    EXPECT_EQ(testing::readText(at(files[0])), "new");
  }
  EXPECT_EQ(testing::readText(at("m.json")), "old");
  EXPECT_EQ(testing::listTree(dir_), std::vector<std::string>{"m.json"});
}

TEST_F(Sys, PendingFilesOfOneDestinationKeepTheirOwnTemporaries) {
  // Two writers of one file, as two publishers with the same process id in
  // separate containers: neither may take or remove the other's temporary.
  std::string err;
  PendingFile first, second;
  ASSERT_TRUE(first.write(at("m.json"), bytesOf("first"), &err)) << err;
  ASSERT_TRUE(second.write(at("m.json"), bytesOf("second"), &err)) << err;
  ASSERT_TRUE(first.commit(&err)) << err;
  EXPECT_EQ(testing::readText(at("m.json")), "first");
  ASSERT_TRUE(second.commit(&err)) << err;
  EXPECT_EQ(testing::readText(at("m.json")), "second");
  EXPECT_EQ(testing::listTree(dir_), std::vector<std::string>{"m.json"});
}

TEST_F(Sys, TemporaryOfALongNameStaysWithinTheNameLimit) {
  const std::string name(250, 'p');
  std::string err;
  ASSERT_TRUE(writeFileAtomic(at(name), parts("x"), &err)) << err;
  EXPECT_EQ(testing::readText(at(name)), "x");
}

TEST_F(Sys, RemoveStaleTemporariesTakesOnlyTemporaries) {
  const std::vector<std::string> keep = {".hidden", "a.json", "notes.tmp", "sub/"};
  for (const char* name :
       {".quorvane-Ab3dE6gH9jK1.tmp", ".a.json.42.tmp", ".hidden", "a.json", "notes.tmp"})
    testing::writeText(at(name), "x");
  testing::makeDir(at("sub"));
  testing::writeText(at("sub/.quorvane-Ab3dE6gH9jK1.tmp"), "x");  // not below the directory
  removeStaleTemporaries(dir_);
  std::vector<std::string> want = keep;
  want.push_back("sub/.quorvane-Ab3dE6gH9jK1.tmp");
  EXPECT_EQ(testing::listTree(dir_), want);
}

TEST_F(Sys, InputFileReportsErrors) {
  std::string got, err;
  EXPECT_FALSE(testing::readWhole(at("none"), 10, &got, &err));
  EXPECT_EQ(err, "open " + at("none") + ": " + reason(ENOENT, testing::kFileNotFound));
  // A directory opens for reading on POSIX hosts, but does not read.
  EXPECT_FALSE(testing::readWhole(dir_, 10, &got, &err));
  EXPECT_EQ(err, testing::kPosixHost ? "read " + dir_ + ": " + reason(EISDIR, 0)
                                     : "open " + dir_ + ": " + reason(0, testing::kAccessDenied));
}

TEST_F(Sys, ListDirectorySortsByteWiseAndTakesKindsFromTheListing) {
  for (const char* d : {"1.9", "1.10", "B"}) testing::makeDir(at(d));
  testing::writeText(at("a"), "");
  testing::writeText(at("\xc3\xa9"), "");
  // A link to a directory is no directory. (Links need a privilege on Windows.)
  if (testing::kPosixHost) std::filesystem::create_directory_symlink("1.9", at("link"));
  std::vector<DirEntry> entries;
  std::string err;
  ASSERT_TRUE(listDirectory(dir_, &entries, &err)) << err;
  std::vector<std::pair<std::string, bool>> got;
  for (const DirEntry& e : entries) got.emplace_back(e.name, e.isDir);
  std::vector<std::pair<std::string, bool>> want = {{"1.10", true},  {"1.9", true},
                                                    {"B", true},     {"a", false},
                                                    {"link", false}, {"\xc3\xa9", false}};
  if (!testing::kPosixHost) std::erase(want, std::pair<std::string, bool>{"link", false});
  EXPECT_EQ(got, want);
  EXPECT_FALSE(listDirectory(at("none"), &entries, &err));
  EXPECT_EQ(err, "open " + at("none") + ": " + reason(ENOENT, testing::kPathNotFound));
}

TEST_F(Sys, InputFileTellsAFileThatChangedWhileRead) {
  const std::string data = testing::sampleBytes(100000);
  // What happens to the file once half of it was read.
  const struct {
    const char* name;
    void (*change)(const std::string& path);
    bool changed;
  } cases[] = {
      {"untouched", [](const std::string&) {}, false},
      {"truncated", [](const std::string& p) { std::filesystem::resize_file(p, 1000); }, true},
      {"appended to", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; },
       true},
      {"rewritten in place, same size",
       [](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(90000);
         f << "XXXX";
         f.close();
         // A write in the same clock tick as the file's creation leaves the
         // time as it was: make sure it moves.
         std::filesystem::last_write_time(
             p, std::filesystem::last_write_time(p) - std::chrono::hours(1));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeText(at("in"), data);
    InputFile in;
    std::string err;
    ASSERT_TRUE(in.open(at("in"), &err)) << err;
    std::vector<uint8_t> buf(50000);
    size_t got = 0;
    ASSERT_TRUE(in.read(buf, &got, &err)) << err;
    c.change(at("in"));
    buf.resize(200000);
    ASSERT_TRUE(in.read(buf, &got, &err)) << err;
    EXPECT_EQ(!in.checkUnchanged(&err), c.changed);
    if (c.changed) {
      EXPECT_EQ(err, "read " + at("in") + ": file changed as we read it");
    }
  }
}

TEST_F(Sys, MakeDirectoryTakesAnExistingEntryAsDone) {
  std::string err;
  ASSERT_TRUE(makeDirectory(at("d"), &err)) << err;
  EXPECT_TRUE(makeDirectory(at("d"), &err)) << err;
  testing::writeText(at("f"), "");
  EXPECT_TRUE(makeDirectory(at("f"), &err)) << err;
  EXPECT_FALSE(makeDirectory(at("none/d"), &err));
  EXPECT_EQ(err, "mkdir " + at("none/d") + ": " + reason(ENOENT, testing::kPathNotFound));
}

TEST_F(Sys, MakeDirectoryAllCreatesParents) {
  std::string err;
  ASSERT_TRUE(makeDirectoryAll(at("a/b/c"), &err)) << err;
  EXPECT_TRUE(testing::exists(at("a/b/c")));
  EXPECT_TRUE(makeDirectoryAll(at("a/b/c"), &err));
  testing::writeText(at("file"), "");
  EXPECT_FALSE(makeDirectoryAll(at("file/x"), &err));
}

}  // namespace
}  // namespace quorvane
