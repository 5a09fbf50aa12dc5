/*
 * Checks the JSON string writer against a table of inputs and exact outputs, surrounding quotes
 * included.
 */
#include "json.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace quorvane {
namespace {

TEST(AppendJsonString, Escapes) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hotfix 1.3", R"("hotfix 1.3")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"newline, return, tab", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\0\b\f\x1f", 4), R"("\u0000\u0008\u000c\u001f")"},
      {"html characters", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"DEL stays", "\x7f", "\"\x7f\""},
      {"valid UTF-8 stays", "caf\xc3\xa9 \xf0\x9f\x9a\x80", "\"caf\xc3\xa9 \xf0\x9f\x9a\x80\""},
      {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"each invalid byte on its own", "\xff\xfe", R"("\ufffd\ufffd")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"replacement character itself stays", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, since the writer appends and earlier text would stay in front.
    std::string out;
    appendJsonString(&out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace quorvane
