/*
 * Tables of inputs and expected strings pin down the path functions, with the PathStyle passed in
 * so that Windows rules are tested on any host. joinPath returns a path already cleaned by the
 * rules that the cleanPath tables spell out, and parentPath does the same for the directory part.
 * The two reason functions answer "" for a usable path and a message otherwise: unsafeNameReason
 * judges a name placed below the output directory, unsafeOutputReason the output directory itself,
 * which may be absolute or climb.
 */
#include "paths.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// Empty parts drop out before the joining, so {"", "1.3", "x.gz"} stays relative instead of
// becoming "/1.3/x.gz". With nothing left the result is "", unlike cleanPath(""), which gives ".".
// Cleaning runs over the joined whole, so a ".." in one part can cancel a name from another: "a"
// with "../../b" loses "a" to the first ".." and keeps the second, giving "../b".
TEST(JoinPath, SkipsEmptyPartsAndCleans) {
  struct Case {
    // The list doesn't own its elements. Their arrays live as long as `cases` because the table is
    // brace-initialised in place; a Case returned from a function would dangle.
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

// A ".." removes the name before it, stays when a relative path has none left, and vanishes at the
// root. So "a/../../b/.." ends as "..": "a" and "b" are cancelled, the middle ".." is not. Only a
// whole component counts, which leaves "..a/b.." alone.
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

// The drive or \\server\share prefix is set apart first and no ".." can eat into it: in
// \\server\share\a\..\..\b the second ".." stops at the share's root. "C:" becomes "C:." and not
// "C:\", since a bare drive means its current directory.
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

// A separator after "D:" would move the file from the drive's current directory to its root, so
// the first join adds none; later parts get theirs, as in D:1.0\x.gz.
TEST(JoinPath, BareDriveStaysTheDrivesCurrentDirectory) {
  EXPECT_EQ(joinPath({"D:", "x.json"}, PathStyle::kWindows), "D:x.json");
  EXPECT_EQ(joinPath({"D:", "1.0", "x.gz"}, PathStyle::kWindows), "D:1.0\\x.gz");
  EXPECT_EQ(joinPath({"D:", "*"}, PathStyle::kWindows), "D:*");
  EXPECT_EQ(joinPath({"D:\\", "x"}, PathStyle::kWindows), "D:\\x");
  EXPECT_EQ(joinPath({"D:", "x"}, PathStyle::kPosix), "D:/x");  // a plain name there
}

// A backslash is an ordinary character under POSIX rules, so "..\evil" passes there and is refused
// for Windows. "a/.." is refused too, although it only leads back to the output directory itself.
// Device names match in any case and with an extension, but not as part of a longer name such as
// "console".
TEST(UnsafeNameReason, RefusesNamesThatLeaveTheOutputDirectoryOrBecomeOthers) {
  const std::string outside = "leads outside the output directory";
  const std::string absolute = "is an absolute path";
  const std::string drive = "names a drive or a network share";
  const std::string device = "is a name that Windows reserves for a device";
  const std::string dot = "ends a name with a dot or a space, which Windows drops";
  const std::string character = "holds a character that Windows does not allow in names";
  const std::string empty = "has an empty or \".\" component";
  struct Case {
    std::string name, posix, windows;  // the reason on each host; "" for a usable name
  };
  // Several rows also fix which reason wins when more than one fits: "a:b" is reported as a drive,
  // not as a bad character, and \\server\share\x as a share, not as an absolute path.
  const Case cases[] = {
      {"windows-amd64", "", ""},
      {"1.2.3", "", ""},
      {"a/b", "", ""},  // nests inside
      {"", "is empty", "is empty"},
      {".", empty, empty},
      {"./1.0", empty, empty},
      {"1.0/.", empty, empty},
      {"1.0/", empty, empty},
      {"a//b", empty, empty},
      {"1.0\\", "", empty},
      {".\\1.0", "", empty},
      {"..", outside, outside},
      {"../escape", outside, outside},
      {"a/../../x", outside, outside},
      {"a/..", outside, outside},
      {"..\\evil", "", outside},
      {"a\\..\\..\\x", "", outside},
      {"/etc", absolute, absolute},
      {"\\evil", "", absolute},
      {"C:x", "", drive},
      {"c:\\x", "", drive},
      {"\\\\server\\share\\x", "", drive},
      {"aux", "", device},
      {"AUX", "", device},
      {"nul.txt", "", device},
      {"a/Com1.json", "", device},
      {"lpt9", "", device},
      {"com0", "", ""},
      {"lpt10", "", ""},
      {"console", "", ""},
      {"1.0.", "", dot},
      {"1.0 ", "", dot},
      {"a. /b", "", dot},
      {"a:b", "", drive},  // drive a: on Windows
      {"ab:c", "", character},
      {"a*b", "", character},
      {"a?b", "", character},
      {"a\"b", "", character},
      {"a<b>", "", character},
      {"a|b", "", character},
      {std::string("a\x01b"), "", character},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unsafeNameReason(c.name, PathStyle::kPosix), c.posix);
    EXPECT_EQ(unsafeNameReason(c.name, PathStyle::kWindows), c.windows);
  }
}

// The components "." and ".." end with a dot but are not names to trim, so "./a/../b" and "..\out"
// pass. Each component is checked, not just the last: "a./b" is refused.
TEST(UnsafeOutputReason, RefusesWhatWindowsWouldTrim) {
  const std::string drops = "ends a name with a dot or a space, which Windows drops";
  const std::pair<std::string, std::string> cases[] = {
      {"public", ""},   {".", ""},           {"..\\out", ""},         {"C:\\out\\", ""},
      {"./a/../b", ""}, {"pubA ", drops},    {"pubC. ", drops},       {"sub/pubD ", drops},
      {"a./b", drops},  {"C:\\out.", drops}, {"\\\\s\\h\\x ", drops},
  };
  for (const auto& [path, windows] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(unsafeOutputReason(path, PathStyle::kPosix), "");
    EXPECT_EQ(unsafeOutputReason(path, PathStyle::kWindows), windows);
  }
}

// Cleaning comes first, so "a/b/" has the parent "a" and not "a/b". The result is never empty: a
// lone name gives "." and the root is its own parent.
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
