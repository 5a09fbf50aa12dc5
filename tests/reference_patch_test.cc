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
#include "moved_references.h"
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

// What `patch` makes of `old`, on the calling thread and on three more
// (the predictions then made ahead), which must agree: applied or refused
// alike, and the same bytes where it applied.
std::vector<uint8_t> applied(const std::vector<uint8_t>& patch, const std::vector<uint8_t>& old,
                             uint64_t newSize, std::string* why) {
  std::vector<uint8_t> out[2];
  std::string problem[2];
  for (const unsigned threads : {1u, 4u}) {
    std::vector<uint8_t>& made = out[threads > 1];
    problem[threads > 1] = applyReferencePatch(
        bytesIn(patch), old, newSize,
        [&](std::span<const uint8_t> piece) {
          made.insert(made.end(), piece.begin(), piece.end());
          return true;
        },
        threads);
  }
  *why = problem[0];
  if (problem[1].empty() != problem[0].empty() || (problem[0].empty() && out[1] != out[0])) {
    *why = "on threads: " + problem[1] + " (" + std::to_string(out[1].size()) + " bytes made)";
    return {};
  }
  return out[0];
}

TEST(ReferencePatch, AnAArch64ReleaseComesBackExactlyFromAFarSmallerPatch) {
  // Its calls, and the pages and page offsets of its loads, changed in
  // BSDIFF40's eyes; carried across, the immediates follow their targets.
  const std::vector<uint8_t> old = testkit::linkedAArch64Elf(4000, false),
                             now = testkit::linkedAArch64Elf(4000, true);
  const std::vector<PatchControl> control = matches(old, now);
  std::vector<uint8_t> plain, carried;
  std::string err;
  ASSERT_TRUE(writePatch(control, old, now, 2, &plain, &err)) << err;
  ASSERT_TRUE(makeCarriedPatch(control, old, now, 2, &carried, &err)) << err;
  EXPECT_EQ(carried[8], static_cast<uint8_t>(ExecutableKind::kElfAArch64));
  std::string why;
  EXPECT_TRUE(applied(carried, old, now.size(), &why) == now) << why;
  EXPECT_EQ(why, "");
  EXPECT_LT(carried.size() * 10, plain.size()) << carried.size() << " against " << plain.size();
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

// A table of pairs, each a function's offset and its unwind record's: the
// new release dropped the first pair and the first record, so each record
// sits where the one before it was. The first matches (everything where it
// was) guess the records did not move, and the table agrees with that guess
// pair by pair, by their records; each function's two callers say the
// functions did not move, which the table, pair by pair, denies. A pair is
// known by its function, whether that comes first (the record is paired with
// the reference before it) or second (paired with the one after it, up to 8
// bytes on): the table matches one pair on.
TEST(CarriedPatch, ATablesPairsAreMatchedByWhatNamesThem) {
  constexpr uint64_t kPairs = 16, kSize = 0x1000;
  const auto function = [](uint64_t i) { return 0x800 + 0x10 * i; };
  const auto record = [](uint64_t i) { return 0xc00 + 0x20 * i; };
  const struct {
    bool functionFirst;
    uint64_t gap;  // between the two fields
  } layouts[] = {{true, 0}, {false, 0}, {false, 8}};
  for (const auto& [functionFirst, gap] : layouts) {
    SCOPED_TRACE(testing::Message() << (functionFirst ? "the function first" : "the record first")
                                    << ", " << gap << " bytes between");
    const uint64_t stride = 8 + gap;
    BothReferences refs;
    refs.kind = ExecutableKind::kElfX86_64;
    std::vector<uint8_t> old(kSize), now(kSize);
    const auto pair = [&](std::vector<uint8_t>& bytes, std::vector<Reference>& to, uint64_t slot,
                          uint64_t i, uint64_t recordAt) {
      const uint64_t at = stride * slot, functionAt = functionFirst ? at : at + 4 + gap,
                     recordField = functionFirst ? at + 4 + gap : at;
      storeLe32(bytes.data() + functionAt, static_cast<uint32_t>(function(i)));
      storeLe32(bytes.data() + recordField, static_cast<uint32_t>(recordAt));
      Reference f{functionAt, function(i), -static_cast<int32_t>(at), 4, true};
      Reference r{recordField, recordAt, static_cast<int32_t>(at - recordField), 4, true};
      r.setPairedWithPrevious(functionFirst);
      r.setPairedWithNext(!functionFirst);
      to.push_back(functionFirst ? f : r);
      to.push_back(functionFirst ? r : f);
    };
    for (uint64_t i = 0; i < kPairs; ++i) {
      pair(old, refs.old, i, i, record(i));
      if (i > 0) pair(now, refs.now, i - 1, i, record(i - 1));
    }
    for (auto* side : {&old, &now}) {
      std::vector<Reference>& to = side == &old ? refs.old : refs.now;
      for (uint64_t i = 0; i < kPairs; ++i) {
        for (const uint64_t at : {0x400 + 16 * i, 0x408 + 16 * i}) {
          storeLe64(side->data() + at, function(i));
          to.push_back({at, function(i), 0, 8, false});
        }
        std::fill_n(side->begin() + static_cast<ptrdiff_t>(function(i)), 0x10,
                    static_cast<uint8_t>(0x10 + i));
      }
    }
    for (uint64_t i = 0; i < kPairs; ++i) {
      std::fill_n(old.begin() + static_cast<ptrdiff_t>(record(i)), 0x20,
                  static_cast<uint8_t>(0x40 + i));
      if (i > 0)
        std::fill_n(now.begin() + static_cast<ptrdiff_t>(record(i - 1)), 0x20,
                    static_cast<uint8_t>(0x40 + i));
    }
    const std::vector<PatchControl> inPlace = {{static_cast<int64_t>(kSize), 0, 0}};
    std::vector<PatchControl> matched;
    std::string err;
    ASSERT_TRUE(labelledMatches(refs, inPlace, old, now, 1, &matched, &err)) << err;
    const MovedOffsets moved(matched, old.size());
    for (uint64_t i = 1; i < kPairs; ++i)
      EXPECT_EQ(moved.shift(stride * i), -static_cast<int64_t>(stride)) << "pair " << i;
  }
}

TEST(ReferencePatch, EntriesThatGuessEveryMoveWrongAreMatchedAgainFromTheirOwnMatches) {
  // Entries that copy everything in place: the first round's moves are
  // wrong wherever code grew before its target; matched again from that
  // round's matches, which follow the references, the patch is smaller.
  for (const auto linked : {linkedElf, testkit::linkedAArch64Elf}) {
    const std::vector<uint8_t> old = linked(3000, false), now = linked(3000, true);
    const auto common = static_cast<int64_t>(std::min(old.size(), now.size()));
    const std::vector<PatchControl> inPlace = {
        {common, static_cast<int64_t>(now.size()) - common, 0}};
    const BothReferences refs = findBothReferences(old, now);
    std::vector<PatchControl> once;
    std::vector<uint8_t> oneRound, made;
    std::string err;
    ASSERT_TRUE(labelledMatches(refs, inPlace, old, now, 2, &once, &err)) << err;
    ASSERT_TRUE(writeReferencePatch(refs, once, old, now, 2, &oneRound, &err)) << err;
    ASSERT_TRUE(makeCarriedPatch(inPlace, old, now, 2, &made, &err)) << err;
    EXPECT_LT(made.size(), oneRound.size());
    std::string why;
    EXPECT_TRUE(applied(made, old, now.size(), &why) == now) << why;
  }
}

// The patch's bytes are the format: the same on every host and build
// (the cross builds' tests run this on s390x, armhf and arm64 too).
TEST(ReferencePatch, TheSameReleasesGiveTheSameBytesEverywhere) {
  const struct {
    std::vector<uint8_t> (*linked)(int, bool);
    int functions;
    const char* sha256;
  } cases[] = {
      {linkedElf, 50, "53ed65cfca13f4b558270a3a57f197424a31555b692c84ff712584af86982500"},
      {linkedElf, 3000, "2608b4842835670ba71a6f9e9c1379821ffde422bb5b49362643053f0d46ee57"},
      {testkit::linkedAArch64Elf, 3000,
       "44b72ab73fb2e73f13374a864e60d9a1101656795805471d247a46efe5183249"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.functions);
    const std::vector<uint8_t> old = c.linked(c.functions, false),
                               now = c.linked(c.functions, true);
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
