// Arbitrary argument vectors (one argument per line) through the option
// parser and the usage listing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"
#include "utf8.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == '\n') {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);

  std::vector<Option> options = {defineOption("o", "public", "Output"),
                                 defineOption("desc", "same update", "Description"),
                                 defineOption("platform", args[0], "Platform")};
  const ParseResult r = parseOptions(options, args);
  if (r.outcome == ParseResult::kParsed) {
    // What is left is the tail of the arguments.
    if (r.positional.size() > args.size()) abort();
    const size_t start = args.size() - r.positional.size();
    for (size_t i = 0; i < r.positional.size(); ++i)
      if (r.positional[i] != args[start + i]) abort();
  } else if (r.outcome == ParseResult::kError && r.error.empty()) {
    abort();
  }

  // The default shows quoted: no raw control byte, only valid UTF-8.
  const std::string usage = usageText("quorvane", options);
  const std::string quoted = quoteText(args[0]);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') abort();
  if (usage.find(quoted) == std::string::npos) abort();
  for (size_t i = 0; i < quoted.size();) {
    uint32_t rune;
    const size_t len = utf8Sequence(quoted, i, &rune);
    if (len == 0 || rune < 0x20 || rune == 0x7f) abort();
    i += len;
  }
  return 0;
}
