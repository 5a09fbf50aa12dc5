// The corrections a patch sends for where its old file's reference
// targets went: what the maker reads from the new file, and the coded
// numbers read back as a hostile input.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "byte_order.h"
#include "moved_references.h"
#include "references.h"
#include "target_corrections.h"

namespace quorvane {
namespace {

// `coded` read back into `back`, as decodeCorrections() hands it on.
std::string readBack(std::span<const uint8_t> coded, size_t count, std::vector<int64_t>* back) {
  back->clear();
  return decodeCorrections(coded, count, [back](size_t, int64_t c) { back->push_back(c); });
}

TEST(TargetCorrections, NumbersComeBackAsTheyWentAndNoneStandsForAllZero) {
  const std::vector<int64_t> numbers = {0,
                                        -1,
                                        1,
                                        63,
                                        -64,
                                        64,
                                        0x1000,
                                        -0x123456789,
                                        std::numeric_limits<int64_t>::max(),
                                        std::numeric_limits<int64_t>::min()};
  const std::vector<uint8_t> coded = encodeCorrections(numbers);
  // Zigzag: -1 as 1, 63 as 126 (one byte), -64 as 127, 64 as 128 (two).
  EXPECT_EQ(std::vector<uint8_t>(coded.begin(), coded.begin() + 7),
            (std::vector<uint8_t>{0, 1, 2, 126, 127, 0x80, 0x01}));
  std::vector<int64_t> back;
  EXPECT_EQ(readBack(coded, numbers.size(), &back), "");
  EXPECT_EQ(back, numbers);

  EXPECT_TRUE(encodeCorrections(std::vector<int64_t>(5, 0)).empty());
  EXPECT_EQ(readBack({}, 5, &back), "");
  EXPECT_TRUE(back.empty());
}

TEST(TargetCorrections, CodedNumbersThatDoNotFitTheTargetsAreRefused) {
  const std::vector<uint8_t> tenBytes = {0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0x01};
  std::vector<uint8_t> pastSixtyFour = tenBytes, eleven = tenBytes;
  pastSixtyFour.back() = 0x02;
  eleven.back() = 0x81;
  eleven.push_back(0);
  const struct {
    const char* name;
    std::vector<uint8_t> coded;
    size_t count;
    const char* says;  // "" where it is read
  } cases[] = {
      {"one for each", {4, 0, 3}, 3, ""},
      {"ten bytes, 64 bits", tenBytes, 1, ""},
      {"fewer", {4, 0}, 3, "the target corrections hold fewer numbers than targets"},
      {"more", {4, 0, 3, 0}, 3, "the target corrections hold more numbers than targets"},
      {"cut inside a number",
       {4, 0x80},
       2,
       "a target correction is cut short or runs past 64 bits"},
      {"past 64 bits", pastSixtyFour, 1, "a target correction is cut short or runs past 64 bits"},
      {"eleven bytes", eleven, 1, "a target correction is cut short or runs past 64 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> back;
    EXPECT_EQ(readBack(c.coded, c.count, &back), c.says);
  }
}

// Code from 0x100 whose two calls and one load name places of the file:
// the first call 0x140, the second 0x180, the load 0x1c0. The new file
// moved all three by `by` (a list of three), the code staying where it
// was.
std::vector<uint8_t> threeReferences(const int64_t (&by)[3]) {
  std::vector<uint8_t> f(0x200, 0x90);
  const uint64_t fields[] = {0x101, 0x106, 0x10d}, ends[] = {0x105, 0x10a, 0x111},
                 targets[] = {0x140, 0x180, 0x1c0};
  f[0x100] = f[0x105] = 0xe8;
  f[0x10a] = 0x48, f[0x10b] = 0x8b, f[0x10c] = 0x05;
  for (int k = 0; k < 3; ++k)
    storeLe32(f.data() + fields[k], static_cast<uint32_t>(targets[k] + by[k] - ends[k]));
  return f;
}

std::vector<Reference> referencesOf(const std::vector<uint8_t>& f) {
  std::vector<Reference> refs;
  const uint64_t fields[] = {0x101, 0x106, 0x10d}, ends[] = {0x105, 0x10a, 0x111};
  for (int k = 0; k < 3; ++k) {
    const auto rel = static_cast<int32_t>(loadLe32(f.data() + fields[k]));
    refs.push_back({fields[k], ends[k] + static_cast<uint64_t>(static_cast<int64_t>(rel)),
                    static_cast<int32_t>(ends[k] - fields[k]), 4, true});
  }
  return refs;
}

TEST(TargetCorrections, TheNewFileTellsWhereEachTargetWentThatTheEntriesMisguess) {
  // Two entries copy the code and what it names in place: the guess is
  // that nothing moved. The new file says the first target stayed, the
  // second moved 0x10 on and the third 0x20 back.
  const std::vector<uint8_t> old = threeReferences({0, 0, 0}),
                             now = threeReferences({0, 0x10, -0x20});
  const std::vector<Reference> refs = referencesOf(old), newRefs = referencesOf(now);
  const std::vector<PatchControl> control = {{0x120, 0, 0}, {0xe0, 0, 0}};
  const MovedOffsets moved(control, old.size());
  const TargetPlaces places(refs, old.size());
  ASSERT_EQ(places.list(), (std::vector<uint64_t>{0x140, 0x180, 0x1c0}));
  const std::vector<int64_t> corrections =
      correctionsFor(control, old, now, refs, newRefs, moved, places);
  EXPECT_EQ(corrections, (std::vector<int64_t>{0, 0x10, -0x20}));

  // Predicted with them, the copy is the new file; a target inside the
  // stretch that copies its reference moves with it, corrected or not.
  const TargetMoves moves(moved, places, corrections);
  std::vector<uint8_t> predicted(old.size());
  predictStretch(old, 0, 0x120, 0, refs, moves, 0, {predicted.data(), 0x120});
  predictStretch(old, 0x120, 0xe0, 0, refs, moves, 0, {predicted.data() + 0x120, 0xe0});
  EXPECT_EQ(predicted, now);
  std::vector<uint8_t> whole(old.size());
  predictStretch(old, 0, old.size(), 0, refs, moves, 0, whole);
  EXPECT_EQ(whole, old);

  // Where the new file holds no reference of the same shape at the copy's
  // place, it tells nothing: the guess stands.
  std::vector<Reference> fewer = newRefs;
  fewer.erase(fewer.begin() + 1);
  fewer[1].setWidth(8);
  EXPECT_EQ(correctionsFor(control, old, now, refs, fewer, moved, places),
            (std::vector<int64_t>{0, 0, 0}));
}

TEST(TargetCorrections, AMovePast32BitsIsNoneAndCorrectionsAddUp) {
  // The entries move everything after 0x100 by 8; a correction that takes a
  // move past what 32 bits hold (no patch is made for a content of 2 GiB)
  // leaves it unknown, and the reference as it was.
  const std::vector<uint8_t> old = threeReferences({0, 0, 0});
  const std::vector<Reference> refs = referencesOf(old);
  const std::vector<PatchControl> control = {{0x100, 8, 0},
                                             {static_cast<int64_t>(old.size()) - 0x100, 0, 0}};
  const MovedOffsets moved(control, old.size());
  const TargetPlaces places(refs, old.size());
  const struct {
    std::vector<int64_t> corrections;
    std::optional<int64_t> second;  // the move of the second target, 0x180
  } cases[] = {
      {{}, 8},
      {{0, -0x10, 0}, -8},
      {{0, int64_t{INT32_MAX} - 8, 0}, INT32_MAX},
      {{0, int64_t{INT32_MAX} - 7, 0}, std::nullopt},
      {{0, int64_t{INT32_MIN} - 8 + 1, 0}, INT32_MIN + 1},
      {{0, INT64_MAX, 0}, std::nullopt},
      {{0, INT64_MIN, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.corrections.empty() ? 0 : c.corrections[1]);
    EXPECT_EQ(TargetMoves(moved, places, c.corrections).target(0x180), c.second);
    // Corrected one by one, as a patch's are read: the same.
    TargetMoves stepwise(moved, places);
    for (size_t k = 0; k < c.corrections.size(); ++k) stepwise.correct(k, c.corrections[k]);
    EXPECT_EQ(stepwise.target(0x180), c.second);
  }
}

TEST(TargetCorrections, EachTargetIsGuessedTheMoveOfTheStretchThatHoldsItOrComesNext) {
  // Stretches copied to 0, 0x140, 0x340 and 0x840 of 0x1000 old bytes,
  // moved by 0, -0x30, -0x110 and -0x510; the bytes between them changed.
  const std::vector<PatchControl> control = {
      {0x100, 0x10, 0x40}, {0x100, 0x20, 0x100}, {0x100, 0, 0x400}, {0x10, 0, 0}};
  const MovedOffsets moved(control, 0x1000);
  const struct {
    uint64_t target;
    int64_t move;
  } all[] = {
      {0x10, 0},       {0x120, -0x30},  {0x200, -0x30},  {0x300, -0x110},  {0x43f, -0x110},
      {0x500, -0x510}, {0x845, -0x510}, {0x900, -0x510}, {0x1100, -0x510},  // past the old content
  };
  // Every target, and targets far apart, each past several stretches.
  const std::vector<std::vector<size_t>> sets = {{0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 6, 8}, {3, 8}};
  for (const std::vector<size_t>& set : sets) {
    std::vector<Reference> refs;
    for (const size_t k : set) refs.emplace_back(8 * k, all[k].target, 0, 8, false);
    const TargetPlaces places(refs, 0x1000);
    const TargetMoves moves(moved, places);
    for (const size_t k : set) {
      SCOPED_TRACE(testing::Message() << std::hex << all[k].target);
      EXPECT_EQ(moves.target(all[k].target), all[k].move);
    }
  }
}

TEST(TargetCorrections, OfMovesToldAPlaceTheMostCommonWinsAndOfTwoAsCommonTheSmaller) {
  // Four calls to 0x180 at 0x100, 0x105, 0x10a and 0x10f; the new file
  // tells 0x10 twice, 0x20 once, or else 0x10 and 0x20 twice each.
  const auto calls = [](std::vector<int64_t> by) {
    std::vector<uint8_t> f(0x200, 0x90);
    for (size_t k = 0; k < by.size(); ++k) {
      f[0x100 + 5 * k] = 0xe8;
      storeLe32(f.data() + 0x101 + 5 * k,
                static_cast<uint32_t>(0x180 + by[k] - static_cast<int64_t>(0x105 + 5 * k)));
    }
    return f;
  };
  const auto refsOf = [](const std::vector<uint8_t>& f, size_t count) {
    std::vector<Reference> refs;
    for (size_t k = 0; k < count; ++k) {
      const uint64_t end = 0x105 + 5 * k;
      refs.push_back({0x101 + 5 * k,
                      end + static_cast<uint64_t>(static_cast<int64_t>(
                                static_cast<int32_t>(loadLe32(f.data() + 0x101 + 5 * k)))),
                      4, 4, true});
    }
    return refs;
  };
  const std::vector<uint8_t> old = calls({0, 0, 0, 0});
  const std::vector<PatchControl> control = {{0x200, 0, 0}};
  const MovedOffsets moved(control, old.size());
  const std::vector<Reference> refs = refsOf(old, 4);
  const TargetPlaces places(refs, old.size());
  ASSERT_EQ(places.list(), std::vector<uint64_t>{0x180});
  for (const auto& [by, want] : {std::pair{std::vector<int64_t>{0x10, 0x20, 0x10, 0}, 0x10},
                                 std::pair{std::vector<int64_t>{0x20, 0x10, 0x20, 0x10}, 0x10}}) {
    const std::vector<uint8_t> now = calls(by);
    EXPECT_EQ(correctionsFor(control, old, now, refs, refsOf(now, 4), moved, places),
              std::vector<int64_t>{want});
  }
}

}  // namespace
}  // namespace quorvane
