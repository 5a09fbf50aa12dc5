// quorvane-update: brings an installed binary up to date from a feed.
#include <memory>
#include <optional>
#include <vector>

#include "options.h"
#include "quorvane_update.h"
#include "sys.h"
#include "update.h"

namespace quorvane {
namespace {

// Turns a command line into calls on a quorvane_update handle, and the answer into output and an
// exit status. Flags are parsed and the numbers and switches checked before the handle exists;
// keys and settings are then put on it, and one check or apply runs with them. The statuses keep
// apart a finished run (0), a failed one (1), a command line that was not accepted (2) and an
// update that is available (3), so a script can branch without reading the text.
constexpr int kExitDone = 0, kExitFailed = 1, kExitUsage = 2, kExitAvailable = 3;

// A whole number above 0 of at most `digits` digits.
std::optional<uint64_t> positiveNumber(const std::string& text, size_t digits) {
  // The length and digit tests come before std::stoull, which would throw on "abc" and accept a
  // sign. With the callers' limits of 6 and 18 digits the value fits 64 bits: under a limit of 6,
  // "000030" gives 30, while "1000000" is refused for its seventh digit.
  if (text.empty() || text.size() > digits ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const uint64_t value = std::stoull(text);
  if (value == 0) return std::nullopt;
  return value;
}

struct FreeHandle {
  void operator()(quorvane_update* u) const { quorvane_update_free(u); }
};

int runUpdateCommand(std::span<const std::string> argv) {
  const std::string program = argv.empty() ? "quorvane-update" : argv[0];
  std::vector<Option> options = {
      defineOption("pubkey", "",
                   "A minisign public key file, or its Base64 line; may be given several "
                   "times: a file signed by any of them is accepted"),
      defineOption("version", "", "The release installed now (default: the state's)"),
      defineOption("platform", hostPlatform(), "The platform, as the feed names it"),
      defineOption("state", "", "The state file (default: <target>.quorvane-state)"),
      defineOption("timeout", "30", "Seconds a fetch may move under 1 KiB/s before it fails"),
      defineOption("max-size", "4294967296",
                   "Bytes a fetched file, an image's content or a patch's result may have"),
      defineSwitch("allow-downgrade", "Take an older release than the installed one"),
      defineSwitch("check",
                   "Decide and report, change nothing: exit status 3 when an update is "
                   "available"),
      defineOption("cacert", "", "A PEM file of the certificate authorities HTTPS trusts"),
  };
  const ParseResult parsed = parseOptions(options, argv.empty() ? argv : argv.subspan(1));
  const std::string tail = "\nPositional arguments:\n\tquorvane-update [flags] feed target\n";
  if (parsed.outcome != ParseResult::kParsed || parsed.positional.size() != 2) {
    std::string text = parsed.outcome == ParseResult::kError ? parsed.error + "\n" : "";
    writeErr(text + usageText(program, options) + tail);
    // Help and a wrong count of positional arguments share the usage text, but only help that was
    // asked for ends with 0.
    return parsed.outcome == ParseResult::kHelp ? kExitDone : kExitUsage;
  }
  for (const char* flag : {"allow-downgrade", "check"}) {
    const std::string& v = optionValue(options, flag);
    // Only these two spellings pass, since the code below compares with "true" alone: without this
    // test a check value of "yes" would count as false and apply the update instead of reporting
    // it.
    if (v != "true" && v != "false") {
      writeErr(std::string("invalid value for flag -") + flag + ": true or false\n");
      return kExitUsage;
    }
  }
  const auto timeout = positiveNumber(optionValue(options, "timeout"), 6);
  const auto maxSize = positiveNumber(optionValue(options, "max-size"), 18);
  if (!timeout || !maxSize) {
    writeErr("invalid value for flag -" + std::string(!timeout ? "timeout" : "max-size") +
             ": a whole number above 0\n");
    return kExitUsage;
  }
  const std::unique_ptr<quorvane_update, FreeHandle> handle(
      quorvane_update_new(parsed.positional[0].c_str()));
  quorvane_update* u = handle.get();
  if (u == nullptr) {
    writeErr("quorvane-update: out of memory\n");
    return kExitFailed;
  }
  for (const Option& o : options) {
    if (o.name != "pubkey") continue;
    for (const std::string& value : o.given) {
      // One key that is not accepted ends the run, rather than going on with the others. The error
      // text is copied out before the handle is freed.
      if (quorvane_update_add_key(u, value.c_str()) != QUORVANE_UPDATE_OK) {
        writeErr("invalid value for flag -pubkey: " + std::string(quorvane_update_last_error(u)) +
                 "\n");
        return kExitUsage;
      }
    }
  }
  quorvane_update_set_platform(u, optionValue(options, "platform").c_str());
  quorvane_update_set_installed_version(u, optionValue(options, "version").c_str());
  quorvane_update_set_state_file(u, optionValue(options, "state").c_str());
  quorvane_update_set_ca_file(u, optionValue(options, "cacert").c_str());
  // At most 6 digits were let through, so the value, 999999 at the largest, fits unsigned.
  quorvane_update_set_timeout(u, static_cast<unsigned>(*timeout));
  quorvane_update_set_max_size(u, *maxSize);
  quorvane_update_allow_downgrade(u, optionValue(options, "allow-downgrade") == "true");

  const char* target = parsed.positional[1].c_str();
  const int result = optionValue(options, "check") == "true" ? quorvane_update_check(u, target)
                                                             : quorvane_update_apply(u, target);
  // Written before the result is looked at, so a notice shows beside a failure as well as a
  // success.
  if (*quorvane_update_notice(u) != '\0')
    writeErr("quorvane-update: " + std::string(quorvane_update_notice(u)) + "\n");
  if (result == QUORVANE_UPDATE_OK || result == QUORVANE_UPDATE_AVAILABLE) {
    printOut(quorvane_update_summary(u));
    return result == QUORVANE_UPDATE_OK ? kExitDone : kExitAvailable;
  }
  writeErr("quorvane-update: " + std::string(quorvane_update_last_error(u)) + "\n");
  return kExitFailed;
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
  const std::vector<std::string> args = quorvane::processArguments(argc, argv);
  return quorvane::runUpdateCommand(args);
}
