// The patch generator: scanned in segments on several threads it makes the
// entries a single scan makes, and its patches rebuild the new content.
#include "patch_maker.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "helpers.h"

namespace quorvane {
namespace {

std::span<const uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A build and the next one, as binaries change: code moved by insertions
// all through it, addresses that differ every few bytes through a stretch,
// a region dropped, new bytes at the end.
std::pair<std::string, std::string> consecutiveBuilds(size_t size, uint32_t seed) {
  std::string oldBuild = testkit::sampleBytes(size, seed);
  std::string newBuild = oldBuild;
  for (size_t i = size / 5; i < size / 2; i += 13) newBuild[i] = static_cast<char>(newBuild[i] + 4);
  newBuild.erase(size * 3 / 4, size / 50);
  for (size_t i = 1000; i < newBuild.size(); i += 7919)
    newBuild.insert(i, testkit::randomBytes(1 + i % 37, seed + static_cast<uint32_t>(i)));
  newBuild += testkit::randomBytes(size / 40, seed + 2);
  return {oldBuild, newBuild};
}

SuffixIndex indexOf(const std::string& old) {
  SuffixIndex index;
  std::string err;
  EXPECT_TRUE(buildSuffixIndex(span(old), &index, &err)) << err;
  return index;
}

// The longest match of `target`'s start anywhere in `old`, the slow way;
// `endsInside` tells whether a suffix of `old` is a shorter prefix of it.
int64_t longestMatchByHand(const std::string& old, std::string_view target, bool* endsInside) {
  size_t best = 0;
  *endsInside = false;
  for (size_t at = 0; at < old.size(); ++at) {
    size_t n = 0;
    while (at + n < old.size() && n < target.size() && old[at + n] == target[n]) ++n;
    best = std::max(best, n);
    *endsInside |= at + n == old.size() && n < target.size();
  }
  return static_cast<int64_t>(best);
}

TEST(SuffixIndex, FindsTheLongestMatchOfEveryPosition) {
  // Long runs of one byte and repeats longer than what the index keeps of
  // each sampled suffix, matches that run to the end of the old content,
  // and bytes the old content lacks.
  const std::string repeat = testkit::sampleBytes(300, 6);
  std::string old = testkit::sampleBytes(3000, 5) + std::string(700, '\0') + repeat + repeat +
                    "tail" + std::string(5, '\0');
  std::string target = std::string(40, '\0') + repeat.substr(7, 100) + "\xff\xfe" +
                       old.substr(old.size() - 30) + old.substr(100, 500) + "tail" +
                       std::string(3, '\0');
  const SuffixIndex index = indexOf(old);
  std::vector<Match> found(target.size());
  longestMatches(index, span(target), 0, target.size(), found.data());
  size_t exact = 0;
  for (size_t at = 0; at < target.size(); ++at) {
    const std::string_view rest = std::string_view(target).substr(at);
    // What is found is there.
    ASSERT_EQ(old.compare(static_cast<size_t>(found[at].pos), static_cast<size_t>(found[at].length),
                          rest.substr(0, static_cast<size_t>(found[at].length))),
              0)
        << at;
    // And it is the longest, except where the old content ends inside the
    // target: a suffix that is a prefix of the target sorts as if above it,
    // as patches have always been made, and may hide a longer match.
    bool endsInside = false;
    const int64_t longest = longestMatchByHand(old, rest, &endsInside);
    if (endsInside) {
      EXPECT_LE(found[at].length, longest) << at;
    } else {
      EXPECT_EQ(found[at].length, longest) << at;
      ++exact;
    }
  }
  EXPECT_GT(exact, target.size() * 3 / 4);  // most positions are checked exactly
}

TEST(PatchMaker, SegmentsScannedApartJoinIntoTheSingleScan) {
  const auto [oldBuild, newBuild] = consecutiveBuilds(600000, 4);
  const SuffixIndex index = indexOf(oldBuild);
  const std::vector<PatchControl> single = scanForPatch(index, span(newBuild), 1);
  ASSERT_GT(single.size(), 10u);
  // Segments shorter than the distance a scan goes past its end, and longer.
  for (uint64_t segment : {3000u, 20000u, 70000u, 250000u}) {
    SCOPED_TRACE(segment);
    const std::vector<PatchControl> joined = scanForPatch(index, span(newBuild), 2, segment);
    ASSERT_EQ(joined.size(), single.size());
    for (size_t i = 0; i < single.size(); ++i) {
      EXPECT_EQ(joined[i].diff, single[i].diff) << i;
      EXPECT_EQ(joined[i].extra, single[i].extra) << i;
      EXPECT_EQ(joined[i].seek, single[i].seek) << i;
    }
  }
}

TEST(PatchMaker, PatchesRebuildTheNewContent) {
  const auto builds = consecutiveBuilds(1500000, 8);
  const std::string text = testkit::sampleBytes(200000, 2);
  const std::vector<std::pair<std::string, std::string>> pairs{
      builds, {text, text}, {"", text}, {text, ""}, {"", ""}, {"a", "ab"}};
  for (const auto& [oldContent, newContent] : pairs) {
    SCOPED_TRACE(std::to_string(oldContent.size()) + " to " + std::to_string(newContent.size()));
    std::vector<uint8_t> patch;
    std::string err;
    ASSERT_TRUE(makePatch(indexOf(oldContent), span(newContent), 2, &patch, &err)) << err;
    std::string rebuilt;
    EXPECT_EQ(applyPatch(patch, span(oldContent), newContent.size(),
                         [&rebuilt](std::span<const uint8_t> piece) {
                           rebuilt.append(reinterpret_cast<const char*>(piece.data()),
                                          piece.size());
                         }),
              "");
    EXPECT_TRUE(rebuilt == newContent);
  }
  // Changed builds give a patch far smaller than the content.
  std::vector<uint8_t> patch;
  std::string err;
  ASSERT_TRUE(makePatch(indexOf(builds.first), span(builds.second), 2, &patch, &err)) << err;
  EXPECT_LT(patch.size(), builds.second.size() / 4);
}

}  // namespace
}  // namespace quorvane
