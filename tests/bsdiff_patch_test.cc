// BSDIFF40 patches: ours apply with Debian's bspatch, Debian's bsdiff's
// apply with ours, and hostile patches are refused with a reason, within
// their bounds.
#include "bsdiff_patch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "helpers.h"
#include "scratch_file.h"

namespace quorvane {
namespace {

using testkit::readText;
using testkit::writeText;

std::vector<uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// A patch that keeps every old byte's place: the common length as diff, the
// rest of the new content as extra.
PatchBlocks inPlace(const std::string& oldText, const std::string& newText) {
  PatchBlocks b;
  const size_t common = std::min(oldText.size(), newText.size());
  for (size_t i = 0; i < common; ++i)
    b.diff.push_back(static_cast<uint8_t>(newText[i] - oldText[i]));
  b.extra.assign(newText.begin() + static_cast<std::ptrdiff_t>(common), newText.end());
  // As bsdiff makes it: no entry at all for empty content.
  if (!newText.empty())
    b.control.push_back({static_cast<int64_t>(common), static_cast<int64_t>(b.extra.size()), 0});
  b.newSize = newText.size();
  return b;
}

// Applies `patch` to `oldText` on `threads` threads; the new content, or the
// problem.
std::string apply(const std::vector<uint8_t>& patch, const std::string& oldText, uint64_t newSize,
                  std::string* made, unsigned threads = 1) {
  const std::vector<uint8_t> old = bytes(oldText);
  made->clear();
  return applyPatch(
      bytesIn(patch), bytesIn(old), newSize,
      [made](std::span<const uint8_t> piece) {
        made->append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
      },
      threads);
}

class BsdiffPatch : public testkit::ScratchDir {};

TEST_F(BsdiffPatch, OursApplyWithBspatchAndBsdiffsWithOurs) {
  if (std::system("command -v bsdiff >/dev/null && command -v bspatch >/dev/null") != 0)
    GTEST_SKIP() << "needs bsdiff and bspatch (Debian: bsdiff)";
  std::string oldText = testkit::sampleBytes(3 << 20, 7);
  std::string newText = oldText;
  for (size_t i = 1000; i < newText.size(); i += 4099) newText[i] ^= 0x5a;  // scattered edits
  newText.insert(200000, testkit::randomBytes(5000, 3));                    // an insertion
  newText.erase(2000000, 70000);                                            // a deletion
  newText += "tail";
  writeText(at("old"), oldText);
  writeText(at("new"), newText);

  std::vector<uint8_t> ours;
  std::string err;
  ASSERT_TRUE(writePatch(inPlace(oldText, newText), &ours, &err)) << err;
  writeText(at("ours.bsdiff"), std::string(ours.begin(), ours.end()));
  ASSERT_EQ(
      std::system(("bspatch " + at("old") + " " + at("rebuilt") + " " + at("ours.bsdiff")).c_str()),
      0);
  EXPECT_EQ(readText(at("rebuilt")), newText);

  ASSERT_EQ(
      std::system(("bsdiff " + at("old") + " " + at("new") + " " + at("theirs.bsdiff")).c_str()),
      0);
  const std::string theirs = readText(at("theirs.bsdiff"));
  std::string made;
  EXPECT_EQ(apply(bytes(theirs), oldText, newText.size(), &made), "");
  EXPECT_TRUE(made == newText);
  // Smaller and larger than the old content, and empty, both ways.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"abc", "abcdefgh"},
                                 {"abcdefgh", "xbc"},
                                 {"", "new"},
                                 {"old", ""}}) {
    ASSERT_TRUE(writePatch(inPlace(from, to), &ours, &err)) << err;
    EXPECT_EQ(apply(ours, from, to.size(), &made), "");
    EXPECT_EQ(made, to);
  }
}

// A diff block of several bzip2 blocks read on several threads: the same
// content as one reader gives, and a damaged block refused as one reader
// refuses it.
TEST_F(BsdiffPatch, ADiffOfManyBlocksAppliesTheSameOnSeveralThreads) {
  const std::string oldText = testkit::sampleBytes(4 << 20, 5);
  std::string newText = oldText;
  const std::string noise = testkit::randomBytes(newText.size(), 9);
  for (size_t i = 0; i < newText.size(); i += 2) newText[i] ^= noise[i];
  std::vector<uint8_t> patch;
  std::string err;
  ASSERT_TRUE(writePatch(inPlace(oldText, newText), &patch, &err)) << err;
  writeText(at("patch"), std::string(patch.begin(), patch.end()));
  writeText(at("old"), oldText);
  unsigned threads = 1;
  auto fromFiles = [&](std::string* made) {
    ReadableFile patchFile, oldFile;
    EXPECT_TRUE(patchFile.open(at("patch"), &err) && oldFile.open(at("old"), &err)) << err;
    made->clear();
    return applyPatch(
        bytesIn(patchFile), bytesIn(oldFile), newText.size(),
        [made](std::span<const uint8_t> piece) {
          made->append(reinterpret_cast<const char*>(piece.data()), piece.size());
          return true;
        },
        threads);
  };
  std::string made;
  for (threads = 1; threads <= 3; ++threads) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(fromFiles(&made), "");
    EXPECT_TRUE(made == newText);
  }
  // A sink that says stop ends the work there, on any number of threads.
  for (threads = 1; threads <= 3; ++threads) {
    SCOPED_TRACE(threads);
    ReadableFile patchFile, oldFile;
    ASSERT_TRUE(patchFile.open(at("patch"), &err) && oldFile.open(at("old"), &err)) << err;
    int pieces = 0;
    EXPECT_EQ(applyPatch(
                  bytesIn(patchFile), bytesIn(oldFile), newText.size(),
                  [&pieces](std::span<const uint8_t>) { return ++pieces < 2; }, threads),
              "stopped");
    EXPECT_EQ(pieces, 2);
  }
  // A byte in the middle of the diff block changed.
  patch[patch.size() / 2] ^= 0x20;
  writeText(at("patch"), std::string(patch.begin(), patch.end()));
  for (threads = 1; threads <= 3; ++threads) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(fromFiles(&made), "the diff block is no bzip2 stream");
    EXPECT_LT(made.size(), newText.size());
  }
}

TEST_F(BsdiffPatch, HostilePatchesAreRefusedWithAReason) {
  const std::string oldText = "the old content, a line of it";
  const std::string newText = "the new content, a longer line of it";
  std::string err;
  auto patchOf = [&](PatchBlocks b) {
    std::vector<uint8_t> p;
    EXPECT_TRUE(writePatch(b, &p, &err)) << err;
    return p;
  };
  const std::vector<uint8_t> good = patchOf(inPlace(oldText, newText));
  auto withHeaderOffset = [&](size_t at, uint64_t raw) {
    std::vector<uint8_t> p = good;
    for (int i = 0; i < 8; ++i) p[at + i] = static_cast<uint8_t>(raw >> (8 * i));
    return p;
  };
  PatchBlocks tooLong = inPlace(oldText, newText);
  tooLong.control[0].extra += 1;
  PatchBlocks negative = inPlace(oldText, newText);
  negative.control[0].diff = -1;
  PatchBlocks shortExtra = inPlace(oldText, newText);
  shortExtra.extra.pop_back();
  PatchBlocks farSeek = inPlace(oldText, newText);
  farSeek.control = {
      {1, 0, INT64_MAX}, {1, 0, INT64_MAX}, {static_cast<int64_t>(newText.size()) - 2, 0, 0}};
  PatchBlocks fewEntries = inPlace(oldText, newText);
  fewEntries.control[0].extra -= 1;
  // Entries that only seek, back and forth: without a bound, a small patch
  // could hold billions of them.
  // Seeking to and fro, 40 entries that add nothing.
  PatchBlocks idle = inPlace(oldText, newText);
  for (int i = 0; i < 20; ++i) idle.control.insert(idle.control.begin(), {{0, 0, 5}, {0, 0, -5}});
  PatchBlocks extraLeft = inPlace(oldText, newText);
  extraLeft.extra.push_back('!');
  PatchBlocks entriesLeft = inPlace(oldText, newText);
  entriesLeft.control.push_back({0, 0, 0});
  std::vector<uint8_t> trailing = good;
  trailing.insert(trailing.end(), {'m', 'o', 'r', 'e'});

  const struct {
    const char* name;
    std::vector<uint8_t> patch;
    uint64_t newSize;
    std::string problem;
  } cases[] = {
      {"no header", bytes("BSDIFF4"), newText.size(), "not a BSDIFF40 patch"},
      {"another magic", bytes("BSDIFF41" + std::string(24, '\0')), 0, "not a BSDIFF40 patch"},
      {"another length than expected", good, newText.size() + 1,
       "the header declares " + std::to_string(newText.size()) + " new bytes, not " +
           std::to_string(newText.size() + 1)},
      {"a control block longer than the file", withHeaderOffset(8, 1 << 30), newText.size(),
       "the header's block lengths do not fit the file"},
      {"a negative block length", withHeaderOffset(16, uint64_t{1} << 63 | 5), newText.size(),
       "the header's block lengths do not fit the file"},
      {"an entry past the new content", patchOf(tooLong), newText.size(),
       "a control entry runs past the new content"},
      {"a negative entry", patchOf(negative), newText.size(),
       "a control entry has a negative length"},
      {"an extra block cut short", patchOf(shortExtra), newText.size(),
       "the extra block ends early"},
      {"entries that end before the content", patchOf(fewEntries), newText.size(),
       "the control block ends early"},
      {"a seek past any position", patchOf(farSeek), newText.size(),
       "a control entry seeks past any old position"},
      {"many entries that add nothing", patchOf(idle), newText.size(),
       "more control entries only seek than add bytes"},
      {"extra bytes no entry uses", patchOf(extraLeft), newText.size(),
       "the extra block holds more than its entries use"},
      {"an entry after the content is complete", patchOf(entriesLeft), newText.size(),
       "the control block holds more than its entries use"},
      {"bytes after the last stream", trailing, newText.size(),
       "bytes follow the extra block's bzip2 stream"},
  };
  // The same words whether the blocks are read as they are needed or
  // decoded ahead on threads of their own.
  for (const unsigned threads : {1u, 2u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      std::string made;
      EXPECT_EQ(apply(c.patch, oldText, c.newSize, &made, threads), c.problem);
    }
  }
  // An entry that only seeks, as the first entry of a real patch may be,
  // and a few in a row, as real patches have now and then, are no problem.
  PatchBlocks seeks = inPlace(oldText, newText);
  seeks.control.insert(seeks.control.begin(), {0, 0, 0});
  seeks.control.insert(seeks.control.begin() + 1, {{0, 0, 3}, {0, 0, -3}});
  std::string made;
  EXPECT_EQ(apply(patchOf(seeks), oldText, newText.size(), &made), "");
  EXPECT_EQ(made, newText);
  // Every single byte of the good patch changed: refused or applied, never
  // more than the declared content.
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> p = good;
    p[i] ^= 0xff;
    std::string made;
    const std::string problem = apply(p, oldText, newText.size(), &made);
    EXPECT_LE(made.size(), newText.size());
    if (problem.empty()) {
      EXPECT_EQ(made.size(), newText.size());
    }
  }
}

}  // namespace
}  // namespace quorvane
