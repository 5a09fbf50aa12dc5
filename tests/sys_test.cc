#include "sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "helpers.h"
#include "temp_name.h"

namespace quorvane {
namespace {

class Sys : public testing::ScratchDir {
 protected:
  std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  // `text` as two parts, so the writer has to join them.
  std::vector<std::span<const uint8_t>> parts(const std::string& text) {
    const size_t half = text.size() / 2;
    return {bytes(text).first(half), bytes(text).subspan(half)};
  }
};

TEST_F(Sys, AtomicWriteCreatesWithModeLessUmask) {
  mode_t old = umask(027);
  std::string err;
  bool ok = writeFileAtomic(at("new"), parts("data"), &err);
  umask(old);
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(testing::readText(at("new")), "data");
  EXPECT_EQ(testing::modeOf(at("new")), 0750u);
  EXPECT_EQ(testing::listTree(dir_), std::vector<std::string>{"new"});
}

TEST_F(Sys, AtomicWriteReplacesWholeAndKeepsBits) {
  testing::writeText(at("f"), "a much longer old content", 0604);
  std::string err;
  ASSERT_TRUE(writeFileAtomic(at("f"), parts("new"), &err)) << err;
  EXPECT_EQ(testing::readText(at("f")), "new");
  EXPECT_EQ(testing::modeOf(at("f")), 0604u);
  EXPECT_EQ(testing::listTree(dir_), std::vector<std::string>{"f"});
}

TEST_F(Sys, AtomicWriteFailureNamesTheDestination) {
  std::string err;
  EXPECT_FALSE(writeFileAtomic(at("missing/f"), parts("x"), &err));
  EXPECT_EQ(err, "open " + at("missing/f") + ": No such file or directory");
  mkdir(at("d").c_str(), 0755);
  mkdir(at("d/dir").c_str(), 0755);
  EXPECT_FALSE(writeFileAtomic(at("d/dir"), parts("x"), &err));
  EXPECT_EQ(err, "rename " + at("d/dir") + ": Is a directory");
  EXPECT_EQ(testing::listTree(at("d")), std::vector<std::string>{"dir/"});
}

TEST_F(Sys, PendingFileLeavesNothingUntilCommitted) {
  testing::writeText(at("m.json"), "old");
  std::string err;
  {
    PendingFile pending;
    ASSERT_TRUE(pending.write(at("m.json"), bytes("new"), &err)) << err;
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
  ASSERT_TRUE(first.write(at("m.json"), bytes("first"), &err)) << err;
  ASSERT_TRUE(second.write(at("m.json"), bytes("second"), &err)) << err;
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
  mkdir(at("sub").c_str(), 0755);
  testing::writeText(at("sub/.quorvane-Ab3dE6gH9jK1.tmp"), "x");  // not below the directory
  removeStaleTemporaries(dir_);
  std::vector<std::string> want = keep;
  want.push_back("sub/.quorvane-Ab3dE6gH9jK1.tmp");
  EXPECT_EQ(testing::listTree(dir_), want);
}

// Reads the whole input through InputFile in pieces of `piece` bytes.
bool readWhole(const std::string& path, size_t piece, std::string* data, std::string* err) {
  InputFile in;
  if (!in.open(path, err)) return false;
  std::vector<uint8_t> buf(piece);
  data->clear();
  for (;;) {
    size_t got = 0;
    if (!in.read(buf, &got, err)) return false;
    data->append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got));
    if (got < piece) return true;
  }
}

TEST_F(Sys, SignalRemovesUncommittedTemporaries) {
  testing::writeText(at("m.json"), "old");
  pid_t pid = fork();
  if (pid == 0) {
    installSignalCleanup();
    PendingFile pending;
    std::string err;
    if (!pending.write(at("m.json"), bytes("new"), &err)) _exit(1);
    raise(SIGTERM);
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(testing::listTree(dir_), std::vector<std::string>{"m.json"});
  EXPECT_EQ(testing::readText(at("m.json")), "old");
}

TEST_F(Sys, InputFileReadsPipesAndReportsErrors) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data = testing::sampleBytes(200000);
  if (fork() == 0) {
    close(fds[0]);
    // Small writes, so the reader sees short reads it must join.
    for (size_t off = 0; off < data.size();) {
      ssize_t n = write(fds[1], data.data() + off, std::min<size_t>(1000, data.size() - off));
      if (n <= 0) _exit(1);
      off += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string got, err;
  ASSERT_TRUE(readWhole("/dev/fd/" + std::to_string(fds[0]), 65536, &got, &err)) << err;
  close(fds[0]);
  EXPECT_TRUE(got == data);

  EXPECT_FALSE(readWhole(at("none"), 10, &got, &err));
  EXPECT_EQ(err, "open " + at("none") + ": No such file or directory");
  EXPECT_FALSE(readWhole(dir_, 10, &got, &err));
  EXPECT_EQ(err, "read " + dir_ + ": Is a directory");
}

TEST_F(Sys, ListDirectorySortsByteWiseAndTakesKindsFromTheListing) {
  for (const char* d : {"1.9", "1.10", "B"}) mkdir(at(d).c_str(), 0755);
  testing::writeText(at("a"), "");
  testing::writeText(at("\xc3\xa9"), "");
  ASSERT_EQ(symlink("1.9", at("link").c_str()), 0);
  std::vector<DirEntry> entries;
  std::string err;
  ASSERT_TRUE(listDirectory(dir_, &entries, &err)) << err;
  std::vector<std::pair<std::string, bool>> got;
  for (const DirEntry& e : entries) got.emplace_back(e.name, e.isDir);
  const std::vector<std::pair<std::string, bool>> want = {{"1.10", true},  {"1.9", true},
                                                          {"B", true},     {"a", false},
                                                          {"link", false}, {"\xc3\xa9", false}};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(listDirectory(at("none"), &entries, &err));
  EXPECT_EQ(err, "open " + at("none") + ": No such file or directory");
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
      {"truncated", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 1000), 0); }, true},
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
         struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
         utimensat(AT_FDCWD, p.c_str(), times, 0);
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
  EXPECT_EQ(err, "mkdir " + at("none/d") + ": No such file or directory");
}

TEST_F(Sys, MakeDirectoryAllCreatesParents) {
  std::string err;
  mode_t old = umask(022);
  ASSERT_TRUE(makeDirectoryAll(at("a/b/c"), &err)) << err;
  umask(old);
  EXPECT_TRUE(makeDirectoryAll(at("a/b/c"), &err));
  EXPECT_EQ(testing::modeOf(at("a/b")) & 0777, 0755u);
  testing::writeText(at("file"), "");
  EXPECT_FALSE(makeDirectoryAll(at("file/x"), &err));
}

}  // namespace
}  // namespace quorvane
