/*
 * Runs the host interface against real files in a scratch directory: reading an input, listing a
 * directory and making directories. Failures are mostly checked by their whole text, which is the
 * action, the path and the reason, so a change of wording breaks these tests. Where hosts differ,
 * kPosixHost chooses what is expected.
 */
#include "sys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "helpers.h"
#include "input_file.h"

namespace quorvane {
namespace {

class Sys : public testkit::ScratchDir {};

using testkit::reason;

TEST_F(Sys, InputFileReportsErrors) {
  std::string got, err;
  EXPECT_FALSE(testkit::readWhole(at("none"), 10, &got, &err));
  EXPECT_EQ(err, "open " + at("none") + ": " + reason(ENOENT, testkit::kFileNotFound));
  // A directory: the same words on every host.
  EXPECT_FALSE(testkit::readWhole(dir_, 10, &got, &err));
  // Opening is not what is reported here: the error names the read, and its words are spelled out
  // because they don't depend on the host.
  EXPECT_EQ(err, "read " + dir_ + ": Is a directory");
}

TEST_F(Sys, ListDirectorySortsByteWiseAndTakesKindsFromTheListing) {
  for (const char* d : {"1.9", "1.10", "B"}) testkit::makeDir(at(d));
  testkit::writeText(at("a"), "");
  testkit::writeText(at("\xc3\xa9"), "");
  // A link to a directory is no directory. (Links need a privilege on Windows.)
  if (testkit::kPosixHost) std::filesystem::create_directory_symlink("1.9", at("link"));
  std::vector<DirEntry> entries;
  std::string err;
  ASSERT_TRUE(listDirectory(dir_, &entries, &err)) << err;
  std::vector<std::pair<std::string, bool>> got;
  for (const DirEntry& e : entries) got.emplace_back(e.name, e.isDir);
  // Bytes compare as unsigned: "1.10" comes before "1.9" because '1' is less than '9', "B" (0x42)
  // before "a" (0x61), and 0xc3 after them all. As signed chars it would come first.
  std::vector<std::pair<std::string, bool>> want = {{"1.10", true},  {"1.9", true},
                                                    {"B", true},     {"a", false},
                                                    {"link", false}, {"\xc3\xa9", false}};
  if (!testkit::kPosixHost) std::erase(want, std::pair<std::string, bool>{"link", false});
  EXPECT_EQ(got, want);
  EXPECT_FALSE(listDirectory(at("none"), &entries, &err));
  EXPECT_EQ(err, "open " + at("none") + ": " + reason(ENOENT, testkit::kPathNotFound));
}

TEST_F(Sys, InputFileTellsAFileThatChangedWhileRead) {
  const std::string data = testkit::sampleBytes(100000);
  // What happens to the file once half of it was read.
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing and get the path
    // as an argument.
    void (*change)(const std::string& path);
    bool changed;
  } cases[] = {
      {"untouched", [](const std::string&) {}, false},
      {"truncated", [](const std::string& p) { std::filesystem::resize_file(p, 1000); }, true},
      {"appended to", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; },
       true},
      {"rewritten in place, same size",
       [](const std::string& p) {
         // Opening for both in and out keeps the content, where out alone would empty the file and
         // change its size.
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
    testkit::writeText(at("in"), data);
    InputFile in;
    std::string err;
    ASSERT_TRUE(in.open(at("in"), &err)) << err;
    // Half of the 100000 bytes, so the change falls between two reads of one open file.
    std::vector<uint8_t> buf(50000);
    size_t got = 0;
    ASSERT_TRUE(in.read(buf, &got, &err)) << err;
    if (!testkit::kPosixHost && c.changed) {
      // Windows: nobody may write the input while it is open.
      std::ofstream writer(at("in"), std::ios::app);
      EXPECT_FALSE(writer.is_open());
      continue;
    }
    c.change(at("in"));
    // More room than the 50000 bytes left, so the read meets the end of the file. It must succeed
    // even for the file cut to 1000 bytes: the change is told by checkUnchanged() alone.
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
  testkit::writeText(at("f"), "");
  // Even a regular file of that name counts as done, so success doesn't prove that a directory is
  // there.
  EXPECT_TRUE(makeDirectory(at("f"), &err)) << err;
  // Makes one level only: a missing parent is an error here, while makeDirectoryAll() creates it.
  EXPECT_FALSE(makeDirectory(at("none/d"), &err));
  EXPECT_EQ(err, "mkdir " + at("none/d") + ": " + reason(ENOENT, testkit::kPathNotFound));
}

TEST_F(Sys, MakeDirectoryAllCreatesParents) {
  std::string err;
  ASSERT_TRUE(makeDirectoryAll(at("a/b/c"), &err)) << err;
  EXPECT_TRUE(testkit::exists(at("a/b/c")));
  EXPECT_TRUE(makeDirectoryAll(at("a/b/c"), &err));
  testkit::writeText(at("file"), "");
  // A file can't serve as a parent, so this fails although "file" itself exists.
  EXPECT_FALSE(makeDirectoryAll(at("file/x"), &err));
}

}  // namespace
}  // namespace quorvane
