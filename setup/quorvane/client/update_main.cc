// quorvane-update: brings an installed binary up to date from a feed.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "json.h"
#include "options.h"
#include "progress.h"
#include "quorvane_update.h"
#include "sys.h"
#include "update.h"

namespace quorvane {
namespace {

// The exit statuses, one for each kind of outcome a script tells apart.
constexpr int kExitDone = 0;         // up to date, or updated
constexpr int kExitRefused = 1;      // a file of the feed failed a check: tampered, unsigned, older
constexpr int kExitUsage = 2;        // the command line or a setting is wrong
constexpr int kExitAvailable = 3;    // -check: an update is available
constexpr int kExitUnreachable = 4;  // the feed could not be reached or read
constexpr int kExitLocal = 5;        // the target, the state, permissions, memory

// Several results share a status: a changed feed exits 1 like a refused file, and a cancelled run
// falls to the default, 5, with the local errors. Scripts that must tell those apart need the JSON
// output, where statusName keeps separate names for them.
int exitStatusOf(int result) {
  switch (result) {
    case QUORVANE_UPDATE_OK:
      return kExitDone;
    case QUORVANE_UPDATE_AVAILABLE:
      return kExitAvailable;
    case QUORVANE_UPDATE_REFUSED:
    case QUORVANE_UPDATE_FEED_CHANGED:
      return kExitRefused;
    case QUORVANE_UPDATE_UNREACHABLE:
      return kExitUnreachable;
    case QUORVANE_UPDATE_INVALID:
      return kExitUsage;
    default:
      return kExitLocal;
  }
}

// The name a result has in the JSON output.
const char* statusName(int result) {
  // Serves twice in the JSON report, as the status and as the error's kind, so a new result code
  // needs a case here and in exitStatusOf, or it reads as a local error.
  switch (result) {
    case QUORVANE_UPDATE_OK:
      return "ok";
    case QUORVANE_UPDATE_AVAILABLE:
      return "available";
    case QUORVANE_UPDATE_REFUSED:
      return "refused";
    case QUORVANE_UPDATE_UNREACHABLE:
      return "unreachable";
    case QUORVANE_UPDATE_CANCELLED:
      return "cancelled";
    case QUORVANE_UPDATE_INVALID:
      return "invalid";
    case QUORVANE_UPDATE_FEED_CHANGED:
      return "feed-changed";
    default:
      return "local-error";
  }
}

// A whole number above 0 of at most `digits` digits.
std::optional<uint64_t> positiveNumber(const std::string& text, size_t digits) {
  // The length is checked before the conversion because std::stoull throws on overflow; even 18
  // nines stay below 2^64. Allowing digits alone also refuses "+5", "-5" and " 5", which
  // std::stoull would accept.
  if (text.empty() || text.size() > digits ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const uint64_t value = std::stoull(text);
  // "0" and "000" get past the digit test and are refused here, while "007" is taken as 7.
  if (value == 0) return std::nullopt;
  return value;
}

// Lets a unique_ptr own the C handle, so that each early return in runUpdateCommand frees it.
struct FreeHandle {
  void operator()(quorvane_update* u) const { quorvane_update_free(u); }
};

// One JSON object on what the call decided and did.
std::string jsonReport(quorvane_update* u, int result, bool checkOnly) {
  // Everything but the status is read back from the handle, so this must run after the check or
  // the update and before the handle is freed.
  std::string out = "{\"status\": ";
  appendJsonString(&out, statusName(result));
  // Each field brings its own leading comma, so it can only follow a member already written;
  // "status" is that first one.
  auto field = [&](const char* name, const std::string& value) {
    out += ", \"";
    out += name;
    out += "\": ";
    appendJsonString(&out, value);
  };
  field("installed", quorvane_update_previous_version(u));
  field("offered", quorvane_update_available_version(u));
  field("description", quorvane_update_available_description(u));
  // QUORVANE_UPDATE_OK covers both an update done and a target already current; a non-empty
  // installed path tells the first from the second.
  const bool updated = *quorvane_update_installed_path(u) != '\0';
  out += std::string(", \"updated\": ") + (updated ? "true" : "false");
  if (quorvane_update_available_critical(u)) out += ", \"critical\": true";
  // One signed number carries two facts: above 0 it is the time the release becomes available,
  // below 0 it means a halted rollout, and at 0 neither member is written.
  if (const int64_t from = quorvane_update_available_from(u); from > 0)
    out += ", \"available_from\": " + std::to_string(from);
  else if (from < 0)
    out += ", \"halted\": true";
  // How and how many bytes are reported only where there is an update to speak of: one just
  // installed, or one that a check found.
  if (updated || (checkOnly && result == QUORVANE_UPDATE_AVAILABLE)) {
    field("by", quorvane_update_available_by_patch(u) ? "patch" : "image");
    out += ", \"bytes\": " + std::to_string(quorvane_update_available_bytes(u));
  }
  field("summary", quorvane_update_summary(u));
  out += ", \"notices\": [";
  const std::string notices = quorvane_update_notice(u);
  // The handle gives its notices as one string joined by "; ". For "a; b" the first turn takes "a"
  // and moves to 3, the second finds no separator, takes "b" up to the size and ends the loop. An
  // empty string leaves the array empty.
  for (size_t at = 0; at < notices.size();) {
    const size_t end = std::min(notices.find("; ", at), notices.size());
    if (at > 0) out += ", ";
    appendJsonString(&out, notices.substr(at, end - at));
    at = end + 2;
  }
  out += "]";
  // Relies on the numbering of the results: OK and AVAILABLE must not be above AVAILABLE, and the
  // failures must be.
  if (result > QUORVANE_UPDATE_AVAILABLE) {
    out += ", \"error\": {\"kind\": ";
    appendJsonString(&out, statusName(result));
    if (quorvane_update_feed_stale(u)) out += ", \"reason\": \"stale\"";
    out += ", \"message\": ";
    appendJsonString(&out, quorvane_update_last_error(u));
    out += "}";
  }
  return out + "}";
}

// The progress line a terminal shows, from what the callback last heard.
struct Shown {
  // Atomic so that the callback and the code drawing the line may run on different threads. The
  // three are stored one after another, so a line may briefly pair a new stage with the old
  // counts; they are for display only.
  std::atomic<int> stage{0};
  std::atomic<uint64_t> done{0}, total{0};
};

// `user` is the Shown that runWithProgress registered, which has to outlive every call of this.
int showProgress(void* user, int stage, uint64_t done, uint64_t total) {
  auto* shown = static_cast<Shown*>(user);
  shown->stage = stage;
  shown->done = done;
  shown->total = total;
  return 0;
}

// Stage 0, before the callback was first called, takes the default branch along with the checking
// stage, so the line has a text from the start. Patch and image fetches read the same.
std::string progressLine(const Shown& shown) {
  switch (shown.stage.load()) {
    case QUORVANE_UPDATE_STAGE_FETCH:
    case QUORVANE_UPDATE_STAGE_FETCH_IMAGE:
      return "fetching: " + bytesOfTotal(shown.done, shown.total);
    case QUORVANE_UPDATE_STAGE_BUILD:
      return "building: " + bytesOfTotal(shown.done, shown.total);
    default:
      return "checking the feed";
  }
}

// Defaults are text like given values and go through the same checks. checkValues, configure and
// runUpdateCommand look options up by these names, so a renamed option must change there too. The
// max-size default is 4 << 30, the same as UpdateSettings::maxSize.
std::vector<Option> updateOptions() {
  return {
      defineOption("pubkey", "",
                   "A minisign public key file, or its Base64 line; may be given several "
                   "times: a file signed by any of them is accepted"),
      defineOption("installed", "", "The release installed now (default: the state's)"),
      defineOption("version", "",
                   "The old name of -installed; alone, --version prints the version"),
      defineOption("platform", hostPlatform(), "The platform, as the feed names it"),
      defineOption("state", "",
                   "The state file (default: .<name>.quorvane-state beside the target)"),
      defineOption("timeout", "30",
                   "Seconds a fetch may move under 1 KiB/s, and a manifest's fetch may take"),
      defineOption("max-size", "4294967296",
                   "Bytes a fetched file, an image's content or a patch's result may have"),
      defineSwitch("allow-downgrade", "Take an older release than the installed one"),
      defineSwitch("check",
                   "Decide and report, change nothing: exit status 3 when an update is "
                   "available"),
      defineSwitch("json", "Print one JSON object on standard output about what was done"),
      defineSwitch("now",
                   "Take the release although its phased rollout has not reached this "
                   "installation yet"),
      defineOption("cacert", "", "A PEM file of the certificate authorities HTTPS trusts"),
      defineOption("feed-name", "",
                   "The feed's name that every signature must carry (the publisher's "
                   "QUORVANE_FEED_NAME)"),
  };
}

// The switches' values and the numbers checked; the exit status when one
// is wrong.
std::optional<int> checkValues(std::span<const Option> options, uint64_t* timeout,
                               uint64_t* maxSize) {
  // Later code only compares the switches with "true", so a value such as "1" or "yes" would
  // silently count as off if it were let through here.
  for (const char* flag : {"allow-downgrade", "check", "json", "now"}) {
    const std::string& v = optionValue(options, flag);
    if (v != "true" && v != "false") {
      writeErr(std::string("invalid value for flag -") + flag + ": true or false\n");
      return kExitUsage;
    }
  }
  // Six digits cap the timeout at 999999 seconds, which fits the unsigned that configure casts it
  // to.
  const auto t = positiveNumber(optionValue(options, "timeout"), 6);
  const auto m = positiveNumber(optionValue(options, "max-size"), 18);
  if (!t || !m) {
    // When both numbers are wrong, only the timeout is named.
    writeErr("invalid value for flag -" + std::string(!t ? "timeout" : "max-size") +
             ": a whole number above 0\n");
    return kExitUsage;
  }
  *timeout = *t;
  *maxSize = *m;
  // No status means the caller goes on; the two outputs are set only once every check has passed.
  return std::nullopt;
}

// The handle's settings from the options; the exit status when one is wrong.
std::optional<int> configure(quorvane_update* u, std::span<const Option> options, uint64_t timeout,
                             uint64_t maxSize) {
  // Walks the option's list of given values because -pubkey may be repeated. Without the flag the
  // list adds no key, and the first key that can't be used ends the command.
  for (const Option& o : options) {
    if (o.name != "pubkey") continue;
    for (const std::string& value : o.given) {
      if (quorvane_update_add_key(u, value.c_str()) != QUORVANE_UPDATE_OK) {
        writeErr("invalid value for flag -pubkey: " + std::string(quorvane_update_last_error(u)) +
                 "\n");
        return kExitUsage;
      }
    }
  }
  if (quorvane_update_set_platform(u, optionValue(options, "platform").c_str()) !=
      QUORVANE_UPDATE_OK) {
    writeErr(
        "invalid value for flag -platform: one name, without control characters or path "
        "separators\n");
    return kExitUsage;
  }
  if (quorvane_update_set_feed_name(u, optionValue(options, "feed-name").c_str()) !=
      QUORVANE_UPDATE_OK) {
    writeErr("invalid value for flag -feed-name: a name without control characters\n");
    return kExitUsage;
  }
  // -installed wins over its old name: with "-installed 1.4 -version 1.3" the release is 1.4. With
  // neither, the empty default is passed on.
  const std::string& installed = optionValue(options, "installed").empty()
                                     ? optionValue(options, "version")
                                     : optionValue(options, "installed");
  quorvane_update_set_installed_version(u, installed.c_str());
  quorvane_update_set_state_file(u, optionValue(options, "state").c_str());
  quorvane_update_set_ca_file(u, optionValue(options, "cacert").c_str());
  quorvane_update_set_timeout(u, static_cast<unsigned>(timeout));
  quorvane_update_set_max_size(u, maxSize);
  quorvane_update_allow_downgrade(u, optionValue(options, "allow-downgrade") == "true");
  quorvane_update_ignore_rollout(u, optionValue(options, "now") == "true");
  return std::nullopt;
}

// The check or the update, a progress line on a terminal meanwhile.
int runWithProgress(quorvane_update* u, const char* target, bool checkOnly) {
  // Declared before the progress line, so it is destroyed after it; the line's callback reads it
  // by reference.
  Shown shown;
  // The pointer is to a local, so nothing that reports progress may run on this handle once this
  // function has returned. The calls report makes afterwards only read results.
  quorvane_update_set_progress(u, showProgress, &shown);
  const TerminalProgress line([&shown] { return progressLine(shown); },
                              std::chrono::milliseconds(500));
  // The call finishes before the line is destroyed, and both before report prints, so the result
  // is not written while the line is still there.
  return checkOnly ? quorvane_update_check(u, target) : quorvane_update_apply(u, target);
}

// What was done, as one line and the problems on standard error, or as
// JSON alone.
int report(quorvane_update* u, int result, bool checkOnly, bool json) {
  // Notices and errors are members of the object in this mode, so nothing goes to standard error;
  // the exit status is the same as without -json.
  if (json) {
    printOut(jsonReport(u, result, checkOnly));
    return exitStatusOf(result);
  }
  // Printed whatever the result, since a notice can come with a success as well as with a failure.
  if (*quorvane_update_notice(u) != '\0')
    writeErr("quorvane-update: " + std::string(quorvane_update_notice(u)) + "\n");
  if (result == QUORVANE_UPDATE_OK || result == QUORVANE_UPDATE_AVAILABLE)
    printOut(std::string(quorvane_update_summary(u)) +
             (quorvane_update_available_critical(u)
                  ? " (critical: the installed release must take it)"
                  : ""));
  else
    writeErr("quorvane-update: " + std::string(quorvane_update_last_error(u)) + "\n");
  return exitStatusOf(result);
}

int runUpdateCommand(std::span<const std::string> argv) {
  const std::string program = argv.empty() ? "quorvane-update" : argv[0];
  // Only as the sole argument does -version print the version; in "-version 1.3 feed target" it is
  // the old name of -installed and goes on to the parser.
  if (argv.size() == 2 && (argv[1] == "-version" || argv[1] == "--version")) {
    printOut(std::string("quorvane-update ") + QUORVANE_VERSION + ", libquorvane-update " +
             quorvane_update_version());
    return kExitDone;
  }
  std::vector<Option> options = updateOptions();
  // An empty argument list is passed as it is, because subspan(1) of an empty span is undefined.
  const ParseResult parsed = parseOptions(options, argv.empty() ? argv : argv.subspan(1));
  const std::string tail = "\nPositional arguments:\n\tquorvane-update [flags] feed target\n";
  // Help, a parse error and a wrong count of positionals all print the usage on standard error.
  // Only a parse error puts a message before it, and only help exits with 0.
  if (parsed.outcome != ParseResult::kParsed || parsed.positional.size() != 2) {
    std::string text = parsed.outcome == ParseResult::kError ? parsed.error + "\n" : "";
    writeErr(text + usageText(program, options) + tail);
    return parsed.outcome == ParseResult::kHelp ? kExitDone : kExitUsage;
  }
  uint64_t timeout = 0, maxSize = 0;
  if (const std::optional<int> status = checkValues(options, &timeout, &maxSize)) return *status;
  const std::unique_ptr<quorvane_update, FreeHandle> handle(
      quorvane_update_new(parsed.positional[0].c_str()));
  quorvane_update* u = handle.get();
  // Has to come before configure, which passes the pointer on to the library unchecked.
  if (u == nullptr) {
    writeErr("quorvane-update: out of memory\n");
    return kExitLocal;
  }
  if (const std::optional<int> status = configure(u, options, timeout, maxSize)) return *status;
  const bool checkOnly = optionValue(options, "check") == "true";
  const int result = runWithProgress(u, parsed.positional[1].c_str(), checkOnly);
  return report(u, result, checkOnly, optionValue(options, "json") == "true");
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
  // The vector must live until the command returns, as runUpdateCommand gets only a span over it.
  const std::vector<std::string> args = quorvane::processArguments(argc, argv);
  return quorvane::runUpdateCommand(args);
}
