/*
 * Options live in the caller's array, and parsing writes the values straight into it. One pass
 * over the arguments finds each name, settles its value and stores it, until something that is no
 * option ends the pass and the rest becomes positional. An error or a request for help returns at
 * once, leaving the options before it already set and the positional list empty. The usage listing
 * quotes defaults with the same quoting function that callers can use.
 */
#include "options.h"

#include <algorithm>

#include "utf8.h"

namespace quorvane {

Option defineOption(std::string name, std::string defaultValue, std::string help) {
  // Copied first, because the return statement moves defaultValue away.
  std::string value = defaultValue;
  return {std::move(name), std::move(defaultValue), std::move(help), std::move(value), {}, false};
}

Option defineSwitch(std::string name, std::string help) {
  Option o = defineOption(std::move(name), "false", std::move(help));
  o.isSwitch = true;
  return o;
}

const std::string& optionValue(std::span<const Option> options, std::string_view name) {
  for (const Option& o : options)
    if (o.name == name) return o.value;
  // Static, so that the reference returned for an unknown name stays valid after the call.
  static const std::string kNone;
  return kNone;
}

ParseResult parseOptions(std::span<Option> options, std::span<const std::string> args) {
  ParseResult result;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // With up to two dashes removed, this refuses "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      result.outcome = ParseResult::kError;
      result.error = "bad flag syntax: " + arg;
      return result;
    }
    // From here i is the argument after the option, which may turn out to be its value.
    ++i;
    std::string value;
    bool hasValue = false;
    // Splits at the first '=' only: "-a=b=c" gives "a" the value "b=c". "-a=" gives an empty value
    // and does not take the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      hasValue = true;
      name = name.substr(0, eq);
    }
    auto option = std::find_if(options.begin(), options.end(),
                               [&](const Option& o) { return o.name == name; });
    if (option == options.end()) {
      // Reached only when the lookup failed, so an option defined as "help" takes precedence.
      if (name == "h" || name == "help") {
        result.outcome = ParseResult::kHelp;
      } else {
        result.outcome = ParseResult::kError;
        result.error = "flag provided but not defined: -" + std::string(name);
      }
      return result;
    }
    // A switch leaves the next argument alone: "-check false" sets "true", and "false" becomes the
    // first positional argument.
    if (!hasValue && option->isSwitch) {
      value = "true";
    } else if (!hasValue) {
      if (i == args.size()) {
        result.outcome = ParseResult::kError;
        result.error = "flag needs an argument: -" + std::string(name);
        return result;
      }
      // Taken whatever it looks like, even "--" or another option's name.
      value = args[i++];
    }
    option->given.push_back(value);
    option->value = std::move(value);
  }
  result.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string usageText(std::string_view program, std::span<const Option> options) {
  // Sorts pointers, so the caller's options keep their order.
  std::vector<const Option*> sorted;
  for (const Option& o : options) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const Option* o : sorted) {
    if (o->isSwitch) {
      text += "  -" + o->name + "\n    \t" + o->help + "\n";
      continue;
    }
    text += "  -" + o->name + " string\n    \t" + o->help;
    text += " (default " + quoteText(o->defaultValue) + ")\n";
  }
  return text;
}

std::string quoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t rune;
    const size_t len = c < 0x80 ? 1 : utf8Sequence(text, i, &rune);
    if (len > 1) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    // Advanced before the switch, since its cases continue the outer loop directly.
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    // Bytes from 0x80 up get here only when they begin no valid sequence; a stray 0xE9 becomes
    // "\xe9".
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace quorvane
