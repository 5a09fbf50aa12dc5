/*
 * Content goes through create, append and finish into a temporary beside the destination, and
 * commit then renames it into place; a PendingFile destroyed before that removes its temporary. A
 * commit with kKeep holds on to the replaced file under a temporary name until restorePrevious
 * puts it back or the object goes. The tests list the whole directory afterwards, so a leftover
 * file fails them as surely as wrong content does.
 */
#include "pending_file.h"
#include "scratch_file.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "helpers.h"
#include "temp_name.h"

namespace quorvane {
namespace {

class Pending : public testkit::ScratchDir {};

using testkit::bytesOf;
using testkit::listTree;
using testkit::readText;
using testkit::reason;
using testkit::writeText;

// `text` as two parts, so the writer has to join them.
std::vector<std::span<const uint8_t>> parts(const std::string& text) {
  // The spans borrow from `text`, so the result may be used only while that string lives; a
  // temporary argument lasts until the end of the calling statement. "new" splits into "n" and
  // "ew", and "x" into an empty part and "x", which covers empty parts too.
  const size_t half = text.size() / 2;
  return {bytesOf(text).first(half), bytesOf(text).subspan(half)};
}

// Stops short of commit, so the destination is still untouched on return. The chain ends at the
// first failure, whose message is what `err` then holds.
bool writeFinished(PendingFile* file, const std::string& dest, const std::string& text,
                   std::string* err) {
  return file->create(dest, err) && file->append(bytesOf(text), err) && file->finish(err);
}

// The old content is longer so that writing over it in place would leave a visible tail. Mode 0604
// is one that a newly created file would hardly get by default, so finding it again shows that the
// bits came from the replaced file.
TEST_F(Pending, AtomicWriteReplacesWholeAndKeepsBits) {
  writeText(at("f"), "a much longer old content", 0604);
  std::string err;
  ASSERT_TRUE(testkit::writeFileAtomic(at("f"), parts("new"), &err)) << err;
  EXPECT_EQ(readText(at("f")), "new");
  if (testkit::kPosixHost) {
    EXPECT_EQ(testkit::modeOf(at("f")), 0604u);
  }
  EXPECT_EQ(listTree(dir_), std::vector<std::string>{"f"});
}

// Messages name the path the caller asked for, not the temporary that the failing call worked on.
// The second case fails only at the rename, when the temporary already exists, and the listing of
// "d" shows that it was removed.
TEST_F(Pending, AtomicWriteFailureNamesTheDestination) {
  std::string err;
  EXPECT_FALSE(testkit::writeFileAtomic(at("missing/f"), parts("x"), &err));
  EXPECT_EQ(err, "open " + at("missing/f") + ": " + reason(ENOENT, testkit::kPathNotFound));
  testkit::makeDir(at("d"));
  testkit::makeDir(at("d/dir"));
  EXPECT_FALSE(testkit::writeFileAtomic(at("d/dir"), parts("x"), &err));
  EXPECT_EQ(err, "rename " + at("d/dir") + ": " + reason(EISDIR, testkit::kAccessDenied));
  EXPECT_EQ(listTree(at("d")), std::vector<std::string>{"dir/"});
}

TEST_F(Pending, LeavesNothingUntilCommitted) {
  writeText(at("m.json"), "old");
  std::string err;
  {
    // This scope ends without a commit, so the destructor has to clean up before the checks below
    // it.
    PendingFile pending;
    ASSERT_TRUE(writeFinished(&pending, at("m.json"), "new", &err)) << err;
    EXPECT_EQ(readText(at("m.json")), "old");
    const std::vector<std::string> files = listTree(dir_);
    ASSERT_EQ(files.size(), 2u);
    // The fixed index relies on the temporary's name sorting before "m.json" in the listing.
    EXPECT_EQ(files[1], "m.json");
    EXPECT_TRUE(isTemporaryName(files[0])) << files[0];
    EXPECT_EQ(readText(at(files[0])), "new");
  }
  EXPECT_EQ(readText(at("m.json")), "old");
  EXPECT_EQ(listTree(dir_), std::vector<std::string>{"m.json"});
}

TEST_F(Pending, FilesOfOneDestinationKeepTheirOwnTemporaries) {
  // Two writers of one file, as two publishers with the same process id in
  // separate containers: neither may take or remove the other's temporary.
  std::string err;
  PendingFile first, second;
  ASSERT_TRUE(writeFinished(&first, at("m.json"), "first", &err)) << err;
  ASSERT_TRUE(writeFinished(&second, at("m.json"), "second", &err)) << err;
  // Both temporaries are complete by now. If they shared a name, this rename would take the second
  // writer's file away and its commit would fail.
  ASSERT_TRUE(first.commit(&err)) << err;
  EXPECT_EQ(readText(at("m.json")), "first");
  ASSERT_TRUE(second.commit(&err)) << err;
  EXPECT_EQ(readText(at("m.json")), "second");
  EXPECT_EQ(listTree(dir_), std::vector<std::string>{"m.json"});
}

// Common file systems allow 255 bytes in a name. A temporary in the style of ".a.json.42.tmp"
// would need 258 for this destination: the 250 letters, a dot before and seven characters after.
TEST_F(Pending, TemporaryOfALongNameStaysWithinTheNameLimit) {
  const std::string name(250, 'p');
  std::string err;
  ASSERT_TRUE(testkit::writeFileAtomic(at(name), parts("x"), &err)) << err;
  EXPECT_EQ(readText(at(name)), "x");
}

// The sweep removes what killed runs left, and nothing that a live run
// holds: neither a temporary being written nor the kept previous file of a
// commit.
TEST_F(Pending, SweepTakesOnlyTemporariesNoRunHolds) {
  const std::vector<std::string> others = {".hidden", "a.json", "notes.tmp", "sub/"};
  // The first two are leftovers in the two forms the sweep knows. The others show that a leading
  // dot or a ".tmp" ending alone is not enough to be removed.
  for (const char* name :
       {".quorvane-Ab3dE6gH9jK1.tmp", ".a.json.42.tmp", ".hidden", "a.json", "notes.tmp"})
    writeText(at(name), "x");
  testkit::makeDir(at("sub"));
  writeText(at("sub/.quorvane-Ab3dE6gH9jK1.tmp"), "x");  // not below the directory

  writeText(at("image.gz"), "old");
  std::string err;
  PendingFile live, replaced;
  ASSERT_TRUE(writeFinished(&live, at("m.json"), "live", &err)) << err;
  ASSERT_TRUE(writeFinished(&replaced, at("image.gz"), "new", &err)) << err;
  ASSERT_TRUE(replaced.commit(&err, PendingFile::Previous::kKeep)) << err;
  ASSERT_TRUE(replaced.keptPrevious());
  const std::vector<std::string> before = listTree(dir_);
  // Content tells the kept file from the other temporaries: the live one holds "live" and the
  // stale ones "x".
  std::vector<std::string> keptNames;  // the replaced file's further name
  for (const std::string& name : before)
    if (isTemporaryName(name) && readText(at(name)) == "old") keptNames.push_back(name);
  ASSERT_EQ(keptNames.size(), 1u);

  std::vector<DirEntry> entries;
  ASSERT_TRUE(listDirectory(dir_, &entries, &err)) << err;
  removeStaleTemporaries(dir_, entries);

  // Windows can't hold the kept file's name (see linkHeld()): there the
  // sweep takes it too.
  std::vector<std::string> want;
  // Filtering the earlier listing keeps its order, so the two lists can be compared directly.
  for (const std::string& name : before) {
    if (name != ".quorvane-Ab3dE6gH9jK1.tmp" && name != ".a.json.42.tmp" &&
        (testkit::kPosixHost || name != keptNames[0]))
      want.push_back(name);
  }
  EXPECT_EQ(listTree(dir_), want);

  // Committing after the sweep proves that the live temporary is still usable, not merely still
  // listed.
  ASSERT_TRUE(live.commit(&err)) << err;
  EXPECT_EQ(readText(at("m.json")), "live");
  if (testkit::kPosixHost) {
    ASSERT_TRUE(replaced.restorePrevious(&err)) << err;
    EXPECT_EQ(readText(at("image.gz")), "old");
  }
}

TEST_F(Pending, KeptPreviousFileCanBePutBack) {
  const struct {
    const char* name;
    bool existed;  // a file stood at the destination before the commit
    bool restore;
    const char* want;  // at the destination in the end
  } cases[] = {
      {"replaced, then put back", true, true, "old"},
      {"replaced and kept", true, false, "new"},
      {"new, nothing to put back", false, true, "new"},
  };
  // The final checks come after the PendingFile is gone, because its destructor drops a kept file
  // that was not put back. With no earlier file, restorePrevious succeeds and leaves the new one
  // standing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a directory of its own.
    const std::string dir = at(c.name);
    ASSERT_TRUE(testkit::makeDir(dir));
    const std::string dest = dir + "/image.gz";
    if (c.existed) writeText(dest, "old", 0604);
    std::string err;
    {
      PendingFile image;
      ASSERT_TRUE(writeFinished(&image, dest, "new", &err)) << err;
      ASSERT_TRUE(image.commit(&err, PendingFile::Previous::kKeep)) << err;
      EXPECT_EQ(readText(dest), "new");
      EXPECT_EQ(image.keptPrevious(), c.existed);
      if (c.restore) {
        ASSERT_TRUE(image.restorePrevious(&err)) << err;
      }
    }
    EXPECT_EQ(readText(dest), c.want);
    EXPECT_EQ(listTree(dir), std::vector<std::string>{"image.gz"});
    // Both outcomes must show 0604: the old file put back has its own bits, and the new one took
    // them over.
    if (testkit::kPosixHost && c.existed) {
      EXPECT_EQ(testkit::modeOf(dest), 0604u);
    }
  }
}

}  // namespace
}  // namespace quorvane
