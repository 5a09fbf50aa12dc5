#include "paths.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(JoinPath, SkipsEmptyPartsAndCleans) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string joined;
  };
  const Case cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"public", "1.3"}, "public/1.3"},
      {{"public/", "1.3", "x.gz"}, "public/1.3/x.gz"},
      {{"", "1.3", "x.gz"}, "1.3/x.gz"},
      {{"", "x.json"}, "x.json"},
      {{"public", ""}, "public"},
      {{"a//b", "./c/"}, "a/b/c"},
      {{"a", "..", ".."}, ".."},
      {{"a", "../../b"}, "../b"},
      {{"/", "..", "x"}, "/x"},
      {{"/a/", "/b/"}, "/a/b"},
      {{".", "."}, "."},
      {{"a", "b/../.."}, "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<std::string_view>(c.parts)));
    EXPECT_EQ(joinPath(c.parts), c.joined);
  }
}

TEST(CleanPath, ProcessesComponentsLexically) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc/", "abc"},
      {"a/./b", "a/b"},
      {"a/b/../c", "a/c"},
      {"../../a", "../../a"},
      {"a/../../b/..", ".."},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"x/..", "."},
      {"..a/b..", "..a/b.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.out);
  }
}

}  // namespace
}  // namespace quorvane
