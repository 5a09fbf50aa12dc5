/*
 * Turns the feed tool's command line into settings and hands them to the code that does the work.
 * runFeed picks the command: resign and rollout parse their own arguments and both end in
 * runResign, while push and pull share optionsOf and settingsOf and end in runPush or runPull.
 * Arguments are checked before any of those is called; a bad one prints a message and returns
 * kFeedUsage, a request for help returns kFeedDone. signedByOneOf stands apart from that path and
 * tries one signature against several keys.
 */
#include "feed_command.h"

#include "duration.h"
#include "object_store.h"
#include "options.h"
#include "paths.h"
#include "pull.h"
#include "push.h"
#include "resign.h"
#include "sys.h"
#include "utf8.h"

namespace quorvane {

namespace {

std::vector<Option> optionsOf(std::string_view command) {
  std::vector<Option> o;
  // Must stay the first option: settingsOf reads the keys as o[0].given, by position and not by
  // name.
  o.push_back(
      defineOption("pubkey", "",
                   "A minisign public key file, or the key's Base64 line; given more than "
                   "once, any of the keys. Every file must carry a sound signature by one"));
  o.push_back(defineOption("jobs", "4", "Requests to the bucket at once"));
  o.push_back(
      defineOption("timeout", "30", "Seconds a request may stall before it counts as failed"));
  o.push_back(defineOption(
      "cacert", "",
      "A PEM file of the certificate authorities to trust for HTTPS, instead of the system's"));
  if (command == "push") {
    o.push_back(defineSwitch("allow-downgrade",
                             "Push a manifest of an earlier release over the bucket's later one"));
    o.push_back(defineSwitch("dry-run", "List what would be pushed, in order, and change nothing"));
  } else {
    // The default is empty rather than 0 so that settingsOf can tell an option left out, which
    // falls back to QUORVANE_PATCHES, from an explicit 0.
    o.push_back(defineOption("images", "",
                             "The images of this many newest releases of each platform, to make "
                             "patches from (default: QUORVANE_PATCHES, else 0)"));
  }
  return o;
}

// quorvane-feed resign [-expires duration] dir
int runResignCommand(const std::string& program, std::span<const std::string> args) {
  std::vector<Option> o;
  o.push_back(defineOption("expires", "",
                           "How long the new signatures stay fresh (14d, 36h); default: "
                           "QUORVANE_EXPIRES, else each old signature's span"));
  const ParseResult parsed = parseOptions(o, args);
  // A wrong number of positional arguments prints the usage with no error line before it, since
  // parsed.error is used only for kError.
  if (parsed.outcome != ParseResult::kParsed || parsed.positional.size() != 1) {
    std::string text = parsed.outcome == ParseResult::kError ? parsed.error + "\n" : "";
    writeErr(text + usageText(program + " resign", o));
    return parsed.outcome == ParseResult::kHelp ? kFeedDone : kFeedUsage;
  }
  ResignSettings s;
  s.dir = parsed.positional[0];
  std::string expires = optionValue(o, "expires");
  // The option wins over the environment. With both empty, parseDuration isn't called and
  // s.expiresAfter keeps its initial value.
  if (expires.empty()) expires = environmentValue("QUORVANE_EXPIRES");
  if (!expires.empty() && !parseDuration(expires, &s.expiresAfter)) {
    writeErr("quorvane-feed: resign: invalid value " + quoteText(expires) +
             " for -expires: a duration such as 14d, 36h or 1d12h\n");
    return kFeedUsage;
  }
  s.trustClock = environmentValue("QUORVANE_TRUST_CLOCK") == "1";
  return runResign(s);
}

// quorvane-feed rollout dir platform halt|resume|<duration>|now
int runRolloutCommand(const std::string& program, std::span<const std::string> args) {
  std::vector<Option> o;
  // No options are defined here; the parser still serves to tell help and errors from the three
  // positional arguments.
  const ParseResult parsed = parseOptions(o, args);
  const std::string usage = "Usage:\n  " + program +
                            " rollout dir platform halt|resume|<duration>|now\n\n"
                            "  halt      no installation that has not taken the release takes it\n"
                            "  resume    the rollout goes on as it was before the halt\n"
                            "  duration  spread over that time after the release was published "
                            "(3d, 36h)\n"
                            "  now       every installation takes it\n";
  if (parsed.outcome != ParseResult::kParsed || parsed.positional.size() != 3) {
    std::string text = parsed.outcome == ParseResult::kError ? parsed.error + "\n" : "";
    writeErr(text + usage);
    return parsed.outcome == ParseResult::kHelp ? kFeedDone : kFeedUsage;
  }
  ResignSettings s;
  s.dir = parsed.positional[0];
  s.platform = parsed.positional[1];
  const std::string& how = parsed.positional[2];
  // Filling s.rollout is what sets this call of runResign apart from the resign command's, which
  // leaves it empty. `change` refers into `s`, so the branches below write straight into the
  // settings.
  RolloutChange& change = s.rollout.emplace();
  if (how == "halt") {
    change.kind = RolloutChange::Kind::kHalt;
  } else if (how == "resume") {
    change.kind = RolloutChange::Kind::kResume;
  } else if (how == "now") {
    // The fixed words are compared first, and only what is none of them is tried as a duration. So
    // 36h ends as kSpan with the time in change.span.
    change.kind = RolloutChange::Kind::kNow;
  } else if (parseDuration(how, &change.span)) {
    change.kind = RolloutChange::Kind::kSpan;
  } else {
    writeErr("quorvane-feed: rollout: invalid value " + quoteText(how) +
             ": halt, resume, now or a duration such as 3d or 36h\n" + usage);
    return kFeedUsage;
  }
  // Both functions give a reason, empty when they have no objection, so the platform passes only
  // when both come back empty.
  if (!plainNameReason(s.platform).empty() || !unsafeNameReason(s.platform).empty()) {
    writeErr("quorvane-feed: rollout: invalid platform " + quoteText(s.platform) + "\n");
    return kFeedUsage;
  }
  s.trustClock = environmentValue("QUORVANE_TRUST_CLOCK") == "1";
  return runResign(s);
}

std::string usageOf(std::string_view program) {
  return "Usage:\n  " + std::string(program) +
         " push [-pubkey file]... [-jobs N] [-allow-downgrade] [-dry-run] dir "
         "s3://bucket[/prefix]\n  " +
         std::string(program) + " pull [-pubkey file]... [-images N] dir s3://bucket[/prefix]\n  " +
         std::string(program) + " resign [-expires duration] dir\n  " + std::string(program) +
         " rollout dir platform halt|resume|<duration>|now\n\n"
         "Settings from the environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, "
         "AWS_SESSION_TOKEN,\nAWS_REGION or AWS_DEFAULT_REGION, AWS_ENDPOINT_URL, AWS_PROFILE "
         "(the shared credentials file).\n'" +
         std::string(program) + " push -h' lists a command's options.\n";
}

// Takes decimal digits only, six at most, so std::stoul can neither throw nor overflow: "007"
// gives 7, while "+5", " 5" and "1234567" are refused. Zero passes only with `zeroTaken`.
bool wholeNumber(const std::string& text, unsigned long* value, bool zeroTaken) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = std::stoul(text);
  return zeroTaken || *value > 0;
}

// The settings from the parsed options; false with the message to print.
bool settingsOf(std::string_view command, const std::vector<Option>& o,
                const std::vector<std::string>& positional, FeedSettings* s, std::string* why) {
  s->dir = positional[0];
  // `why` has to come in empty: when isStoreUrl refuses the text nothing has filled it, and that
  // is how the general wording is chosen over parseStoreUrl's own reason.
  if (!isStoreUrl(positional[1]) || !parseStoreUrl(positional[1], &s->address, why)) {
    *why = printable(positional[1]) + ": " + (why->empty() ? "no s3://bucket[/prefix]" : *why);
    return false;
  }
  // Each key is read into a new element at the end of s->keys. A failure leaves that element
  // behind, but the caller then gives up the settings altogether.
  for (const std::string& value : o[0].given)
    if (!readPublicKey(value, &s->keys.emplace_back(), why)) {
      *why = "-pubkey " + printable(value) + ": " + *why;
      return false;
    }
  unsigned long jobs = 0, timeout = 0, images = 0;
  if (!wholeNumber(optionValue(o, "jobs"), &jobs, false) ||
      !wholeNumber(optionValue(o, "timeout"), &timeout, false)) {
    *why = "-jobs and -timeout take a whole number above 0";
    return false;
  }
  // Larger values are lowered without a message: -jobs 500 runs as 64.
  s->jobs = static_cast<unsigned>(std::min(jobs, 64ul));
  if (command == "push") {
    s->allowDowngrade = optionValue(o, "allow-downgrade") == "true";
    s->dryRun = optionValue(o, "dry-run") == "true";
  } else {
    const std::string& given = optionValue(o, "images");
    const std::string patches = environmentValue("QUORVANE_PATCHES");
    // -images comes first, then QUORVANE_PATCHES, then 0. With QUORVANE_PATCHES at 3, -images 0
    // still gives 0, as "0" isn't empty; a malformed QUORVANE_PATCHES matters only when -images is
    // left out.
    if (!wholeNumber(!given.empty() ? given : patches.empty() ? "0" : patches, &images, true)) {
      *why = "-images (or QUORVANE_PATCHES) takes a whole number";
      return false;
    }
    s->images = static_cast<unsigned>(images);
  }
  if (!readStoreSettings(&s->store, why)) return false;
  // Set after readStoreSettings, so the command line's timeout and cacert replace whatever that
  // call left in these two fields.
  s->store.timeout = static_cast<unsigned>(timeout);
  s->store.caFile = optionValue(o, "cacert");
  return true;
}

}  // namespace

int runFeed(std::span<const std::string> argv) {
  const std::string program = argv.empty() ? "quorvane-feed" : argv[0];
  const std::string command = argv.size() > 1 ? argv[1] : "";
  // A command that matches proves argv has at least two elements, which subspan(2) needs; with
  // exactly two, the rest is an empty span.
  if (command == "resign") return runResignCommand(program, argv.subspan(2));
  if (command == "rollout") return runRolloutCommand(program, argv.subspan(2));
  if (command != "push" && command != "pull") {
    const bool help = command == "-h" || command == "-help" || command == "--help";
    // No command at all prints the usage alone, without an "unknown command" line, but still
    // returns kFeedUsage, unlike a request for help.
    writeErr((help || command.empty() ? "" : "unknown command " + quoteText(command) + "\n") +
             usageOf(program));
    return help ? kFeedDone : kFeedUsage;
  }
  std::vector<Option> options = optionsOf(command);
  const ParseResult parsed = parseOptions(options, argv.subspan(2));
  if (parsed.outcome != ParseResult::kParsed || parsed.positional.size() != 2) {
    std::string text = parsed.outcome == ParseResult::kError ? parsed.error + "\n" : "";
    writeErr(text + usageText(program + " " + command, options) + "\n" + usageOf(program));
    return parsed.outcome == ParseResult::kHelp ? kFeedDone : kFeedUsage;
  }
  FeedSettings s;
  std::string why;
  // Asked only after parsing, so -h works without fetching; resign and rollout have returned above
  // and never reach it.
  if (!canFetch()) {
    writeErr("quorvane-feed: this build can't fetch\n");
    return kFeedUsage;
  }
  if (!settingsOf(command, options, parsed.positional, &s, &why)) {
    writeErr("quorvane-feed: " + command + ": " + why + "\n");
    return kFeedUsage;
  }
  return command == "push" ? runPush(s) : runPull(s);
}

// Tries the keys in order and stops at the first for which checkSignature gives no reason, leaving
// `why` empty. If none fits, `why` holds the last key's reason, each attempt having overwritten
// the one before. With no keys the answer is false and `why` is untouched.
bool signedByOneOf(const std::vector<PublicKey>& keys, std::string_view sigText,
                   const Blake2bDigest& digest, std::string_view key, std::string* why) {
  for (const PublicKey& k : keys) {
    *why = checkSignature(k, sigText, digest, key);
    if (why->empty()) return true;
  }
  return false;
}

}  // namespace quorvane
