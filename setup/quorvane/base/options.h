// Command-line options: definition, parsing and the usage listing.
//
// An option is "-name" or "--name", with its value after the first "=" in the
// same argument or else in the whole next argument. Parsing stops at the first
// argument that is empty, is "-" or does not begin with "-", and after a lone
// "--", which is dropped. Every option carries a text value; the last one given wins.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

struct Option {
  std::string name;
  std::string defaultValue;
  std::string help;
  std::string value;               // the default until the command line sets it
  std::vector<std::string> given;  // every value the command line gave, in order
  // A switch takes a value only after "=" ("-check=false"); alone it is "true".
  bool isSwitch = false;
};

// Defines an option whose value starts as its default.
Option defineOption(std::string name, std::string defaultValue, std::string help);
// Defines a switch, "false" until the command line gives it.
Option defineSwitch(std::string name, std::string help);

struct ParseResult {
  enum Outcome { kParsed, kHelp, kError } outcome = kParsed;
  std::string error;                    // the message line for kError
  std::vector<std::string> positional;  // the arguments after the options
};

// The value of the option named `name`, which must be defined.
const std::string& optionValue(std::span<const Option> options, std::string_view name);

// Parses `args` (the arguments after the program name) into `options`. The
// names "h" and "help", when no option has them, ask for help.
ParseResult parseOptions(std::span<Option> options, std::span<const std::string> args);

// The usage listing: "Usage of <program>:" and two lines per option, in name order.
std::string usageText(std::string_view program, std::span<const Option> options);

// `text` in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t
// \v, and \xXX for other control bytes, DEL and bytes that do not begin valid
// UTF-8. Valid non-ASCII characters stay as they are.
std::string quoteText(std::string_view text);

}  // namespace quorvane
