// The patch that carries references across: made from the same matches as
// BSDIFF40, applied back to the new content exactly, far smaller where a
// release moved its code, and refused where it was made for something else.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "byte_order.h"
#include "bzip2_stream.h"
#include "carried_patch.h"
#include "hex.h"
#include "in_memory.h"
#include "linked_elf.h"
#include "patch_maker.h"
#include "reference_patch.h"
#include "references.h"
#include "suffix_index.h"
#include "target_corrections.h"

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

// `patch` with `coded` compressed in place of its corrections.
std::vector<uint8_t> withCorrections(const std::vector<uint8_t>& patch,
                                     const std::vector<uint8_t>& coded) {
  const ByteSource source = bytesSource(coded);
  std::vector<std::vector<uint8_t>> streams;
  std::string err;
  EXPECT_TRUE(compressBzip2({&source, 1}, 1, &streams, &err)) << err;
  const auto body = patch.begin() + kReferencePatchHeaderSize + loadLe32(patch.data() + 12);
  std::vector<uint8_t> out = patch;
  out.erase(out.begin() + kReferencePatchHeaderSize, out.begin() + (body - patch.begin()));
  out.insert(out.begin() + kReferencePatchHeaderSize, streams[0].begin(), streams[0].end());
  storeLe32(out.data() + 12, static_cast<uint32_t>(streams[0].size()));
  return out;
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
  std::vector<uint8_t> plain, carried, sameMatches;
  std::string err;
  ASSERT_TRUE(writePatch(control, old, now, 2, &plain, &err)) << err;
  ASSERT_TRUE(makeCarriedPatch(control, old, now, 2, &carried, &err)) << err;
  ASSERT_TRUE(writeReferencePatch(control, old, now, 2, &sameMatches, &err)) << err;
  for (const std::vector<uint8_t>* patch : {&carried, &sameMatches}) {
    std::string why;
    EXPECT_TRUE(applied(*patch, old, now.size(), &why) == now) << why;
    EXPECT_EQ(why, "");
  }
  // Most calls and loads changed in BSDIFF40's eyes; carried across,
  // almost none did; matched again where references name the same things,
  // fewer entries still.
  EXPECT_LT(carried.size() * 10, plain.size()) << carried.size() << " against " << plain.size();
  EXPECT_LE(carried.size(), sameMatches.size());
  // The BSDIFF40 patch's entries guess every target right: no corrections.
  // Spelt out at length (every 0 in ten bytes, more than a buffer's first
  // size), they are read all the same.
  ASSERT_EQ(loadLe32(sameMatches.data() + 12), 0u);
  const size_t places = TargetPlaces(findReferences(old, executableKind(old)), old.size()).size();
  std::vector<uint8_t> longZeros;
  for (size_t k = 0; k < places; ++k) {
    longZeros.insert(longZeros.end(), 9, 0x80);
    longZeros.push_back(0);
  }
  ASSERT_GT(longZeros.size(), size_t{1} << 16);
  std::string why;
  EXPECT_TRUE(applied(withCorrections(sameMatches, longZeros), old, now.size(), &why) == now);
  EXPECT_EQ(why, "");
  // On other numbers of threads, the same bytes.
  for (unsigned threads : {1u, 3u}) {
    std::vector<uint8_t> again;
    ASSERT_TRUE(makeCarriedPatch(control, old, now, threads, &again, &err));
    EXPECT_EQ(again, carried);
  }
}

// The patch's bytes are the format: the same on every host and build
// (the cross builds' tests run this on s390x, armhf and arm64 too).
TEST(ReferencePatch, TheSameReleasesGiveTheSameBytesEverywhere) {
  const struct {
    int functions;
    const char* sha256;
  } cases[] = {
      {50, "0f9aaab8155fc58f13e70a10f832936d3e44ecd1a4bec5c2a6c10a5b04e2cb58"},
      {3000, "5c4a9a7cad7f0100a2e2002cd94b2c308fb22822ac7c18c6b8abf8be05134dbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.functions);
    const std::vector<uint8_t> old = linkedElf(c.functions, false),
                               now = linkedElf(c.functions, true);
    std::vector<uint8_t> patch;
    std::string err;
    ASSERT_TRUE(makeCarriedPatch(matches(old, now), old, now, 2, &patch, &err)) << err;
    Sha256Digest digest{};
    ASSERT_TRUE(testkit::generateSha256(patch, &digest, &err)) << err;
    EXPECT_EQ(hexText(digest), c.sha256);
  }
}

TEST(ReferencePatch, APatchMadeForSomethingElseIsRefusedBeforeAByteIsMade) {
  const std::vector<uint8_t> old = linkedElf(50, false), now = linkedElf(50, true);
  std::vector<uint8_t> patch, plain;
  std::string err;
  const std::vector<PatchControl> control = matches(old, now);
  ASSERT_TRUE(makeCarriedPatch(control, old, now, 1, &patch, &err)) << err;
  ASSERT_TRUE(writePatch(control, old, now, 1, &plain, &err)) << err;
  // These releases move some targets otherwise than the entries guess:
  // the patch sends corrections, and applies.
  ASSERT_GT(loadLe32(patch.data() + 12), 0u);
  std::string why;
  EXPECT_EQ(applied(patch, old, now.size(), &why), now);
  EXPECT_EQ(why, "");
  const size_t places = TargetPlaces(findReferences(old, executableKind(old)), old.size()).size();
  const struct {
    const char* name;
    std::vector<uint8_t> patch;
    std::vector<uint8_t> old;
    uint64_t newSize;
    std::string says;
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
       old, now.size(),
       "made with reference finder " + std::to_string(kReferenceFinderVersion ^ 0x40) +
           ", not with this reader's " + std::to_string(kReferenceFinderVersion)},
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
      {"corrections past its end",
       [&] {
         auto p = patch;
         storeLe32(p.data() + 12, static_cast<uint32_t>(p.size()));
         return p;
       }(),
       old, now.size(), "the target corrections run past the patch's end"},
      {"corrections that are no bzip2 stream",
       [&] {
         auto p = patch;
         p[kReferencePatchHeaderSize] ^= 0xff;
         return p;
       }(),
       old, now.size(), "the target corrections are no bzip2 stream"},
      {"a correction for more than the targets",
       withCorrections(patch, std::vector<uint8_t>(places + 1, 0)), old, now.size(),
       "the target corrections hold more numbers than targets"},
      {"corrections longer than the targets can take",
       withCorrections(patch, std::vector<uint8_t>(10 * places + 1, 0x80)), old, now.size(),
       "the target corrections hold more than the targets take"},
      {"corrections followed by other bytes",
       [&] {
         auto p = patch;
         const uint32_t length = loadLe32(p.data() + 12);
         p.insert(p.begin() + kReferencePatchHeaderSize + length, 0);
         storeLe32(p.data() + 12, length + 1);
         return p;
       }(),
       old, now.size(), "bytes follow the target corrections' bzip2 stream"},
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
