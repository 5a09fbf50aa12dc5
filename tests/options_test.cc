/*
 * Checks the command-line parser, the usage text and the quoting of strings. Parsing writes values
 * into the option list it is given and returns the outcome, an error text and the remaining
 * arguments, so each case builds its own list and then inspects both.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// The order matters: the parsing test reads the results as options[0], [1] and [2], and the usage
// test changes the default of options[2].
std::vector<Option> toolOptions() {
  return {defineOption("o", "public", "Output directory"),
          defineOption("desc", "same update", "Description"),
          defineOption("platform", "windows-amd64", "Platform")};
}

TEST(ParseOptions, SetsValuesAndStopsWhereTheOptionsEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string o, desc, platform;
    std::vector<std::string> positional;
  };
  // Each row gives all three values, so an option that was not passed must still hold its default.
  // Only the first "=" splits name from value: "-desc=x=y" sets "x=y". Without one, the next
  // argument is the value even if it starts with a dash, so "-desc -x a" sets "-x" and leaves "a"
  // as positional.
  const Case cases[] = {
      {"no arguments", {}, "public", "same update", "windows-amd64", {}},
      {"value in next argument",
       {"-o", "out", "a", "1"},
       "out",
       "same update",
       "windows-amd64",
       {"a", "1"}},
      {"two dashes and =", {"--o=out", "a"}, "out", "same update", "windows-amd64", {"a"}},
      {"one dash and =", {"-desc=x=y"}, "public", "x=y", "windows-amd64", {}},
      {"empty value after =", {"-o=", "a"}, "", "same update", "windows-amd64", {"a"}},
      {"next argument taken whatever it is",
       {"-desc", "-x", "a"},
       "public",
       "-x",
       "windows-amd64",
       {"a"}},
      {"next argument may be empty", {"-desc", "", "a"}, "public", "", "windows-amd64", {"a"}},
      {"last value wins", {"-o", "a", "--o", "b"}, "b", "same update", "windows-amd64", {}},
      {"stops at first non-option",
       {"app", "2.0", "-platform", "x"},
       "public",
       "same update",
       "windows-amd64",
       {"app", "2.0", "-platform", "x"}},
      {"stops at lone dash",
       {"-", "-o", "x"},
       "public",
       "same update",
       "windows-amd64",
       {"-", "-o", "x"}},
      {"stops at empty argument",
       {"", "-o", "x"},
       "public",
       "same update",
       "windows-amd64",
       {"", "-o", "x"}},
      {"double dash is dropped",
       {"-o", "x", "--", "-desc", "y"},
       "x",
       "same update",
       "windows-amd64",
       {"-desc", "y"}},
      {"only the first double dash is dropped",
       {"--", "--"},
       "public",
       "same update",
       "windows-amd64",
       {"--"}},
      {"platform set",
       {"-platform", "darwin-arm64", "app", "2.0"},
       "public",
       "same update",
       "darwin-arm64",
       {"app", "2.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, because values set by one parse would otherwise show up as defaults
    // in the next.
    auto options = toolOptions();
    ParseResult r = parseOptions(options, c.args);
    EXPECT_EQ(r.outcome, ParseResult::kParsed) << r.error;
    EXPECT_EQ(options[0].value, c.o);
    EXPECT_EQ(options[1].value, c.desc);
    EXPECT_EQ(options[2].value, c.platform);
    EXPECT_EQ(r.positional, c.positional);
  }
}

// A switch must not consume the argument after it: in "-check feed app" both words stay
// positional. Its value is the text "true" or "false", and "false" when it is not given.
TEST(ParseOptions, SwitchesTakeAValueOnlyAfterAnEqualsSignAndRepeatsAreKept) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string check;
    std::vector<std::string> keys, positional;
  } cases[] = {
      {"a switch alone", {"-check", "feed", "app"}, "true", {}, {"feed", "app"}},
      {"a switch set off", {"--check=false", "feed"}, "false", {}, {"feed"}},
      {"no switch", {"feed"}, "false", {}, {"feed"}},
      {"an option given twice",
       {"-key", "a", "-key=b", "-check", "feed"},
       "true",
       {"a", "b"},
       {"feed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Option> options = {defineSwitch("check", "Check only"),
                                   defineOption("key", "", "A key")};
    const ParseResult r = parseOptions(options, c.args);
    // Stops the test on a failed parse, as the values checked below would then mean little.
    ASSERT_EQ(r.outcome, ParseResult::kParsed) << r.error;
    EXPECT_EQ(optionValue(options, "check"), c.check);
    // `given` keeps the values in command-line order, whichever form they came in: "-key a -key=b"
    // yields "a", then "b". With no use of the option it stays empty.
    EXPECT_EQ(options[1].given, c.keys);
    EXPECT_EQ(r.positional, c.positional);
  }
}

TEST(ParseOptions, ReportsErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParseResult::Outcome outcome;
    std::string error;
  };
  // The first argument that decides the outcome ends the parse: "-help=yes -x" is help although -x
  // is unknown, while "-x -h" is an error. Messages about a known or unknown name show it with one
  // dash and without its value, so "--nope=1" is reported as -nope; syntax errors repeat the
  // argument whole.
  const Case cases[] = {
      {{"-x"}, ParseResult::kError, "flag provided but not defined: -x"},
      {{"--nope=1", "a"}, ParseResult::kError, "flag provided but not defined: -nope"},
      {{"-o"}, ParseResult::kError, "flag needs an argument: -o"},
      {{"a", "b", "-o"}, ParseResult::kParsed, ""},
      {{"---o"}, ParseResult::kError, "bad flag syntax: ---o"},
      {{"-=x"}, ParseResult::kError, "bad flag syntax: -=x"},
      {{"--=x"}, ParseResult::kError, "bad flag syntax: --=x"},
      {{"-h"}, ParseResult::kHelp, ""},
      {{"--help"}, ParseResult::kHelp, ""},
      {{"-help=yes", "-x"}, ParseResult::kHelp, ""},
      {{"-o", "a", "-x", "-h"}, ParseResult::kError, "flag provided but not defined: -x"},
  };
  for (const Case& c : cases) {
    // The rows have no name, so the printed arguments identify a failing one.
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto options = toolOptions();
    ParseResult r = parseOptions(options, c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
  }
}

// The options are defined as o, desc, platform but must be listed as desc, o, platform.
TEST(UsageText, ListsOptionsByNameWithQuotedDefaults) {
  auto options = toolOptions();
  // A default with a quote in it shows that defaults are escaped as well as quoted: a"b is printed
  // as "a\"b".
  options[2].defaultValue = "a\"b";
  EXPECT_EQ(usageText("./q", options),
            "Usage of ./q:\n"
            "  -desc string\n    \tDescription (default \"same update\")\n"
            "  -o string\n    \tOutput directory (default \"public\")\n"
            "  -platform string\n    \tPlatform (default \"a\\\"b\")\n");
}

TEST(QuoteText, EscapesLikeAQuotedLiteral) {
  struct Case {
    std::string in, out;
  };
  // Control bytes with a short escape use it, and the others, DEL included, become \x and two hex
  // digits. Valid UTF-8 passes through unchanged, but each byte of an invalid sequence is escaped
  // by itself, as with c3, which starts a two-byte character that never ends.
  const Case cases[] = {
      {"", "\"\""},
      {"linux-arm64", "\"linux-arm64\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x01\x1f", 3), "\"\\x00\\x01\\x1f\""},
      {"\x7f", "\"\\x7f\""},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate is no valid UTF-8
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // nor is an overlong form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(quoteText(c.in), c.out);
  }
}

}  // namespace
}  // namespace quorvane
