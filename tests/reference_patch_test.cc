// The patch that carries references across: made from the same matches as
// BSDIFF40, applied back to the new content exactly, far smaller where a
// release moved its code, and refused where it was made for something else.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "linked_elf.h"
#include "patch_maker.h"
#include "reference_patch.h"
#include "suffix_index.h"

namespace quorvane {
namespace {

using testkit::linkedElf;

std::vector<PatchControl> matches(const std::vector<uint8_t>& old,
                                  const std::vector<uint8_t>& now) {
  SuffixIndex index;
  std::string err;
  EXPECT_TRUE(buildSuffixIndex(old, &index, &err)) << err;
  return widened(scanForPatch(index, now, 2));
}

std::vector<uint8_t> applied(const std::vector<uint8_t>& patch, const std::vector<uint8_t>& old,
                             uint64_t newSize, std::string* why) {
  std::vector<uint8_t> out;
  *why = applyReferencePatch(bytesIn(patch), old, newSize, [&](std::span<const uint8_t> piece) {
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
  });
  return out;
}

TEST(ReferencePatch, AReleaseThatMovedItsCodeComesBackExactlyFromAFarSmallerPatch) {
  const std::vector<uint8_t> old = linkedElf(4000, false), now = linkedElf(4000, true);
  const std::vector<PatchControl> control = matches(old, now);
  std::vector<uint8_t> plain, carried;
  std::string err;
  ASSERT_TRUE(writePatch(control, old, now, 2, &plain, &err)) << err;
  ASSERT_TRUE(writeReferencePatch(control, old, now, 2, &carried, &err)) << err;
  std::string why;
  EXPECT_TRUE(applied(carried, old, now.size(), &why) == now) << why;
  EXPECT_EQ(why, "");
  // Most calls and loads changed in BSDIFF40's eyes; carried across,
  // almost none did.
  EXPECT_LT(carried.size() * 10, plain.size()) << carried.size() << " against " << plain.size();
  // On several threads, the same bytes.
  std::vector<uint8_t> again;
  ASSERT_TRUE(writeReferencePatch(control, old, now, 1, &again, &err));
  EXPECT_EQ(again, carried);
}

TEST(ReferencePatch, APatchMadeForSomethingElseIsRefusedBeforeAByteIsMade) {
  const std::vector<uint8_t> old = linkedElf(200, false), now = linkedElf(200, true);
  std::vector<uint8_t> patch, plain;
  std::string err;
  const std::vector<PatchControl> control = matches(old, now);
  ASSERT_TRUE(writeReferencePatch(control, old, now, 1, &patch, &err)) << err;
  ASSERT_TRUE(writePatch(control, old, now, 1, &plain, &err)) << err;
  const struct {
    const char* name;
    std::vector<uint8_t> patch;
    std::vector<uint8_t> old;
    uint64_t newSize;
    const char* says;
  } cases[] = {
      {"a BSDIFF40 patch", plain, old, now.size(), "not a QVPATCH1 patch"},
      {"cut within its header",
       {patch.begin(), patch.begin() + 20},
       old,
       now.size(),
       "not a QVPATCH1 patch"},
      {"another finder",
       [&] {
         auto p = patch;
         p[10] ^= 0x40;
         return p;
       }(),
       old, now.size(), "made with reference finder 65, not with this reader's 1"},
      {"an unknown kind",
       [&] {
         auto p = patch;
         p[8] = 9;
         return p;
       }(),
       old, now.size(), "made for an executable kind or a coder this reader does not know"},
      {"another kind than the old file's",
       [&] {
         auto p = patch;
         p[8] = 2;
         return p;
       }(),
       old, now.size(), "made for another kind of executable than the old one"},
      {"another old content's length",
       patch,
       {old.begin(), old.end() - 1},
       now.size(),
       "made for an old content of"},
      {"another new content's length", patch, old, now.size() + 1, "the header declares"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_TRUE(applied(c.patch, c.old, c.newSize, &why).empty());
    EXPECT_TRUE(why.starts_with(c.says)) << why;
  }
  std::vector<uint8_t> none;
  EXPECT_FALSE(
      writeReferencePatch(control, std::vector<uint8_t>(old.size(), 0x90), now, 1, &none, &err));
  EXPECT_EQ(err, "no references to carry: not an executable the finder knows");
}

}  // namespace
}  // namespace quorvane
