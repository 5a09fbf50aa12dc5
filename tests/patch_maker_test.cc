// The patch generator: scanned in segments on several threads it makes the
// entries a single scan makes, and its patches rebuild the new content.
#include "patch_maker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_order.h"
#include "helpers.h"

namespace quorvane {
namespace {

using namespace std::string_view_literals;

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

// A build in two letters and the next one: pieces of it kept, new bytes
// between them, and pieces of its end, so that the old content often ends
// with what a target begins with.
std::pair<std::string, std::string> twoLetterBuilds(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const auto below = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  std::string oldBuild(size, '\0');
  for (char& c : oldBuild) c = static_cast<char>(below(2));
  std::string newBuild;
  for (size_t at = 0; at < size;) {
    const size_t kept = 20 + below(380);
    newBuild += oldBuild.substr(at, kept);
    at += kept;
    if (below(4) == 0)
      for (size_t i = 1 + below(29); i > 0; --i) newBuild += static_cast<char>(below(2));
    if (below(6) == 0) at += below(50);
    if (below(8) == 0) newBuild += oldBuild.substr(size - 1 - below(39));
  }
  return {oldBuild, newBuild};
}

SuffixIndex indexOf(const std::string& old) {
  SuffixIndex index;
  std::string err;
  EXPECT_TRUE(buildSuffixIndex(span(old), &index, &err)) << err;
  return index;
}

// The match of `target`'s start that patches have always been made with,
// the slow way: the old content's suffixes (`sorted`, the empty one first); a
// binary search that compares the middle suffix with the target over the
// shorter of the two and goes up when the suffix is below; then the longer
// match of the two suffixes it ends between, the upper where they tie.
std::vector<std::string_view> sortedSuffixes(const std::string& old) {
  std::vector<std::string_view> sorted;
  for (size_t at = 0; at <= old.size(); ++at) sorted.push_back(std::string_view(old).substr(at));
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

Match classicLookup(const std::vector<std::string_view>& sorted, std::string_view target) {
  const size_t size = sorted.size() - 1;
  size_t lo = 0, hi = size;
  while (hi - lo >= 2) {
    const size_t mid = lo + (hi - lo) / 2;
    const size_t n = std::min(sorted[mid].size(), target.size());
    (sorted[mid].substr(0, n) < target.substr(0, n) ? lo : hi) = mid;
  }
  const auto shared = [&](std::string_view suffix) {
    size_t n = 0;
    while (n < suffix.size() && n < target.size() && suffix[n] == target[n]) ++n;
    return static_cast<int64_t>(n);
  };
  const size_t end = shared(sorted[lo]) > shared(sorted[hi]) ? lo : hi;
  return {shared(sorted[end]), static_cast<int64_t>(size - sorted[end].size())};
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
  struct Case {
    const char* what;
    std::string old, target;
  };
  std::vector<Case> cases;
  // Long runs of one byte and repeats longer than what the index keeps of
  // each sampled suffix, matches that run to the end of the old content,
  // and bytes the old content lacks.
  const std::string repeat = testkit::sampleBytes(300, 6);
  const std::string old = testkit::sampleBytes(3000, 5) + std::string(700, '\0') + repeat + repeat +
                          "tail" + std::string(5, '\0');
  cases.push_back({"binary", old,
                   std::string(40, '\0') + repeat.substr(7, 100) + "\xff\xfe" +
                       old.substr(old.size() - 30) + old.substr(100, 500) + "tail" +
                       std::string(3, '\0')});
  // The first sorted suffix, whose bytes are a sample's key, is one byte
  // long: the rest of its key is padding that a target may share.
  cases.push_back({"short sample", std::string(40, 'z') + "\x01",
                   std::string("\x01\0\0\x05zz\x01\0\x07\x01\x01"sv) + std::string(20, '\0') +
                       "\x01" + std::string(20, '\0') + "\x05"});
  size_t positions = 0, exact = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SuffixIndex index = indexOf(c.old);
    std::vector<Match> found(c.target.size());
    longestMatches(index, span(c.target), 0, c.target.size(), found.data());
    for (size_t i = 0; i < c.target.size(); ++i) {
      const std::string_view rest = std::string_view(c.target).substr(i);
      const auto length = static_cast<size_t>(found[i].length);
      // What is found is there.
      ASSERT_LE(static_cast<size_t>(found[i].pos) + length, c.old.size()) << i;
      ASSERT_EQ(c.old.compare(static_cast<size_t>(found[i].pos), length, rest.substr(0, length)), 0)
          << i;
      // And it is the longest, except where the old content ends inside the
      // target: a suffix that is a prefix of the target sorts as if above it,
      // as patches have always been made, and may hide a longer match.
      bool endsInside = false;
      const int64_t longest = longestMatchByHand(c.old, rest, &endsInside);
      if (endsInside) {
        EXPECT_LE(found[i].length, longest) << i;
      } else {
        EXPECT_EQ(found[i].length, longest) << i;
        ++exact;
      }
    }
    positions += c.target.size();
  }
  EXPECT_GT(exact, positions * 3 / 4);  // most positions are checked exactly
}

// Where a suffix of the old content is a shorter prefix of a target, which
// suffix is found depends on the halvings the search makes: they are those
// patches have always been made with, in every lookup.
TEST(SuffixIndex, EndsWhereTheClassicSearchEnds) {
  const auto [twoLetters, twoLettersNext] = twoLetterBuilds(6000, 3);
  const auto [builds, nextBuilds] = consecutiveBuilds(5000, 8);
  // Bytes "a" and 0xff, the byte a short suffix's key is padded with.
  std::string padBytes = "aa##a##aaaa#aaaa#a#aa###aa#aaaaa#####aa##aaaa#aaa#a#aaaa#aa##a##";
  std::replace(padBytes.begin(), padBytes.end(), '#', '\xff');
  const struct {
    const char* what;
    std::string old, target;
  } cases[] = {
      // The old content's last bytes begin many targets.
      {"two letters", twoLetters, twoLettersNext},
      // Fewer than the key tree needs to have a level.
      {"tiny", "ab", "abba"},
      // The first halving's middle is a suffix shorter than a key (eight
      // bytes "b"), which targets begin with and go on past, with a byte
      // above or below what a key would be padded with.
      {"short middle", std::string(24, 'a') + std::string(24, 'c') + std::string(16, 'b'),
       std::string(20, 'b') + "z" + std::string(8, 'b') + "\xff\xff\x01"},
      // Short suffixes in the middle whose padding the targets' bytes equal.
      {"padding", padBytes,
       "\xff\xff"
       "a\xff\xff\xff\xff\x01"
       "ab"},
      {"builds", builds, nextBuilds + builds.substr(builds.size() - 20) + "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SuffixIndex index = indexOf(c.old);
    const std::vector<std::string_view> sorted = sortedSuffixes(c.old);
    std::vector<Match> found(c.target.size());
    longestMatches(index, span(c.target), 0, c.target.size(), found.data());
    for (size_t i = 0; i < c.target.size(); ++i) {
      const Match classic = classicLookup(sorted, std::string_view(c.target).substr(i));
      ASSERT_EQ(found[i].length, classic.length) << i;
      ASSERT_EQ(found[i].pos, classic.pos) << i;
    }
  }
}

TEST(PatchMaker, SegmentsScannedApartJoinIntoTheSingleScan) {
  const auto [oldBuild, newBuild] = consecutiveBuilds(600000, 4);
  const SuffixIndex index = indexOf(oldBuild);
  const std::vector<ScannedControl> single = scanForPatch(index, span(newBuild), 1);
  ASSERT_GT(single.size(), 10u);
  // Segments shorter than the distance a scan goes past its end, and longer;
  // overlaps so short that most segments are not met where they end and the
  // joining scans on by itself until a later one is.
  const struct {
    uint64_t segment, overlap;
  } cases[] = {{3000, kScanOverlapBytes},
               {20000, kScanOverlapBytes},
               {70000, kScanOverlapBytes},
               {250000, kScanOverlapBytes},
               {5000, 1},
               {20000, 64},
               {70000, 1000},
               {4000, 65536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.segment) + " overlapping " + std::to_string(c.overlap));
    const std::vector<ScannedControl> joined =
        scanForPatch(index, span(newBuild), 2, c.segment, c.overlap);
    ASSERT_EQ(joined.size(), single.size());
    for (size_t i = 0; i < single.size(); ++i) ASSERT_EQ(joined[i], single[i]) << i;
  }
}

TEST(PatchMaker, AnotherAlignmentIsTakenOnlyWhereItMatchesByTheMargin) {
  // Ten bytes of the new content are a copy of ten from far away: bsdiff's
  // margin of 8 goes there and back (three entries); a margin of 12 keeps
  // the alignment and takes them as differences (one entry); the same when
  // the segments are scanned apart.
  const std::string old = testkit::randomBytes(4096, 7);
  std::string now = old;
  now.replace(1000, 10, old.substr(3000, 10));
  const SuffixIndex index = indexOf(old);
  for (const auto& [margin, entries] :
       {std::pair<int64_t, size_t>{kBsdiffSwitchMargin, 3}, std::pair<int64_t, size_t>{12, 1}}) {
    SCOPED_TRACE(margin);
    const std::vector<ScannedControl> single =
        scanForPatch(index, span(now), 1, kScanSegmentBytes, kScanOverlapBytes, margin);
    EXPECT_EQ(single.size(), entries);
    EXPECT_EQ(scanForPatch(index, span(now), 2, 512, 64, margin), single);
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
                           return true;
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

// The next build of machine code, as a compiler makes it: new functions
// pieced together from bits of the old code, and calls and position-relative
// loads that reach further the later they stand.
std::string nextBuildOf(const std::string& code, uint32_t seed) {
  std::mt19937 rng(seed);
  const auto below = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  std::string next;
  for (size_t at = 0; at < code.size();) {
    if (below(50) == 0) {
      for (size_t piece = 5 + below(36); piece > 0; --piece)
        next += code.substr(below(code.size() - 64), 3 + below(22));
      at += below(201);
    }
    const size_t kept = 20 + below(381);
    if (at < code.size()) next += code.substr(at, kept);
    at += kept;
  }
  auto* bytes = reinterpret_cast<uint8_t*>(next.data());
  for (size_t at = 0; at + 7 <= next.size();) {
    size_t word = 0;
    if (bytes[at] == 0xe8 || bytes[at] == 0xe9)
      word = at + 1;
    else if ((bytes[at] == 0x8b || bytes[at] == 0x8d) && (bytes[at + 1] & 0xc7) == 0x05)
      word = at + 2;
    if (word == 0) {
      ++at;
      continue;
    }
    storeLe32(bytes + word, loadLe32(bytes + word) + static_cast<uint32_t>(8 * (at / 50000 + 1)));
    at = word + 4;
  }
  return next;
}

class PatchMakerBytes : public testkit::ScratchDir {};

// Lookups that start among sampled keys, run side by side, and a scan in
// segments on several threads: the patch is still the one that Debian's
// bsdiff makes, looking up one position at a time from start to end.
TEST_F(PatchMakerBytes, SameBytesAsDebiansBsdiff) {
  if (std::system("command -v bsdiff >/dev/null") != 0)
    GTEST_SKIP() << "needs bsdiff (Debian: bsdiff)";
  const std::string self = testkit::readText("/proc/self/exe");
  const std::string code = self.substr(std::min<size_t>(self.size() / 8, 0x10000), 1 << 20);
  const std::vector<std::pair<std::string, std::string>> pairs{
      consecutiveBuilds(700000, 9), twoLetterBuilds(100000, 1), {code, nextBuildOf(code, 1)}};
  for (const auto& [oldContent, newContent] : pairs) {
    SCOPED_TRACE(std::to_string(oldContent.size()) + " to " + std::to_string(newContent.size()));
    testkit::writeText(at("old"), oldContent);
    testkit::writeText(at("new"), newContent);
    ASSERT_EQ(std::system(("bsdiff " + at("old") + " " + at("new") + " " + at("theirs")).c_str()),
              0);
    const std::string theirs = testkit::readText(at("theirs"));
    for (unsigned threads : {1u, 2u}) {
      std::vector<uint8_t> ours;
      std::string err;
      ASSERT_TRUE(makePatch(indexOf(oldContent), span(newContent), threads, &ours, &err)) << err;
      EXPECT_TRUE(std::string(ours.begin(), ours.end()) == theirs)
          << threads << " threads: " << ours.size() << " bytes against " << theirs.size();
    }
  }
}

}  // namespace
}  // namespace quorvane
