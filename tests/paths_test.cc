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
    EXPECT_EQ(joinPath(c.parts, PathStyle::kPosix), c.joined);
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
    EXPECT_EQ(cleanPath(c.in, PathStyle::kPosix), c.out);
  }
}

TEST(CleanPath, WindowsRulesKeepVolumesAndTakeBothSeparators) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "."},
      {"a/b\\c", "a\\b\\c"},
      {"a\\\\b\\.\\..\\c\\", "a\\c"},
      {"\\", "\\"},
      {"/a/../..", "\\"},
      {"..\\a", "..\\a"},
      {"C:", "C:."},
      {"c:a\\..", "c:."},
      {"C:..\\x", "C:..\\x"},
      {"C:\\", "C:\\"},
      {"C:/..", "C:\\"},
      {"C:\\Users\\me\\..\\you/out", "C:\\Users\\you\\out"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"//server/share/..", "\\\\server\\share\\"},
      {"\\\\server\\share\\a\\..\\..\\b", "\\\\server\\share\\b"},
      {"\\\\server", "\\server"},  // no share: no UNC prefix
      {"1:x", "1:x"},              // no drive letter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in, PathStyle::kWindows), c.out);
  }
  EXPECT_EQ(joinPath({"C:/out", "1.3", "x.gz"}, PathStyle::kWindows), "C:\\out\\1.3\\x.gz");
  EXPECT_EQ(joinPath({"", "x.json"}, PathStyle::kWindows), "x.json");
}

TEST(ParentPath, IsTheCleanedDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "a"}, {"b", "."}, {"/b", "/"}, {"/", "/"}, {"../b", ".."}, {"a/b/", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parentPath(in, PathStyle::kPosix), out) << in;
  EXPECT_EQ(parentPath("C:\\x", PathStyle::kWindows), "C:\\");
  EXPECT_EQ(parentPath("\\\\s\\h\\x", PathStyle::kWindows), "\\\\s\\h\\");
}

}  // namespace
}  // namespace quorvane
