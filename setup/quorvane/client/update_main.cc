// quorvane-update: brings an installed binary up to date from a feed.
#include <optional>
#include <vector>

#include "options.h"
#include "signature.h"
#include "sys.h"
#include "update.h"

namespace quorvane {
namespace {

constexpr int kExitDone = 0, kExitFailed = 1, kExitUsage = 2, kExitAvailable = 3;
constexpr uint64_t kMaxKeyBytes = 64 << 10;

// The public key that `value` holds as text, or that the file it names holds.
bool readPublicKey(const std::string& value, PublicKey* key, std::string* why) {
  if (parsePublicKey(value, key, why)) return true;
  std::string text;
  if (!readSmallFile(value, kMaxKeyBytes, &text, why)) return false;
  return parsePublicKey(text, key, why);
}

// A whole number above 0 of at most `digits` digits.
std::optional<uint64_t> positiveNumber(const std::string& text, size_t digits) {
  if (text.empty() || text.size() > digits ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const uint64_t value = std::stoull(text);
  if (value == 0) return std::nullopt;
  return value;
}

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
    return parsed.outcome == ParseResult::kHelp ? kExitDone : kExitUsage;
  }
  UpdateSettings s;
  s.feed.root = parsed.positional[0];
  s.target = parsed.positional[1];
  s.installedVersion = optionValue(options, "version");
  s.platform = optionValue(options, "platform");
  s.statePath = optionValue(options, "state");
  s.feed.caFile = optionValue(options, "cacert");
  for (const Option& o : options) {
    if (o.name == "pubkey") {
      for (const std::string& value : o.given) {
        PublicKey key;
        std::string why;
        if (!readPublicKey(value, &key, &why)) {
          writeErr("invalid value for flag -pubkey: " + why + "\n");
          return kExitUsage;
        }
        s.keys.push_back(key);
      }
    }
  }
  for (const char* flag : {"allow-downgrade", "check"}) {
    const std::string& v = optionValue(options, flag);
    if (v != "true" && v != "false") {
      writeErr(std::string("invalid value for flag -") + flag + ": true or false\n");
      return kExitUsage;
    }
  }
  s.allowDowngrade = optionValue(options, "allow-downgrade") == "true";
  s.checkOnly = optionValue(options, "check") == "true";
  const auto timeout = positiveNumber(optionValue(options, "timeout"), 6);
  const auto maxSize = positiveNumber(optionValue(options, "max-size"), 18);
  if (!timeout || !maxSize) {
    writeErr("invalid value for flag -" + std::string(!timeout ? "timeout" : "max-size") +
             ": a whole number above 0\n");
    return kExitUsage;
  }
  s.feed.timeout = static_cast<unsigned>(*timeout);
  s.maxSize = *maxSize;

  const UpdateResult r = runUpdate(s);
  if (!r.notice.empty()) writeErr("quorvane-update: " + r.notice + "\n");
  switch (r.outcome) {
    case UpdateOutcome::kUpToDate:
    case UpdateOutcome::kUpdated:
      printOut(r.said);
      return kExitDone;
    case UpdateOutcome::kAvailable:
      printOut(r.said);
      return kExitAvailable;
    case UpdateOutcome::kFailed:
      break;
  }
  writeErr("quorvane-update: " + r.problem + "\n");
  return kExitFailed;
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
  const std::vector<std::string> args = quorvane::processArguments(argc, argv);
  return quorvane::runUpdateCommand(args);
}
