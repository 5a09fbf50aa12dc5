#include "quorvane.h"

#include <map>
#include <optional>
#include <vector>

#include "duration.h"
#include "options.h"
#include "paths.h"
#include "publish.h"
#include "publish_journal.h"
#include "signing_key.h"
#include "sys.h"

namespace quorvane {

namespace {

constexpr char kPatchesSetting[] = "QUORVANE_PATCHES";

// The default platform name: "$GOOS-$GOARCH" when both are set and not empty.
std::string defaultPlatformName() {
  const std::string goos = environmentValue("GOOS");
  const std::string goarch = environmentValue("GOARCH");
  if (!goos.empty() && !goarch.empty()) return goos + "-" + goarch;
  return kBuiltinPlatform;
}

// The argument vector as one bracketed line, unquoted.
std::string bracketed(std::span<const std::string> args) {
  std::string line = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += args[i];
  }
  line += ']';
  return line;
}

void sayWaiting(const std::string& dir) {
  writeErr("waiting for another run to finish publishing into " + dir + "\n");
}

int finish(const Stop& stop) {
  writeErr(stop.message);
  return stop.status;
}

}  // namespace

std::optional<Stop> checkPlatformNames(const std::string& dir, std::span<const DirEntry> inputs) {
  std::map<std::string, std::string> byKey;
  for (const DirEntry& input : inputs) {
    if (const std::string why = unsafeNameReason(input.name); !why.empty())
      return fatalStop("platform " + input.name + ": " + why);
    const auto [it, added] = byKey.emplace(nameKey(input.name), input.name);
    if (!added)
      return fatalStop("read " + dir + ": " + it->second + " and " + input.name +
                       " differ only in case, and would be published as one platform");
  }
  return std::nullopt;
}

// The help lines are part of the tool's interface and stand as they always
// have, "mybinares" included: scripts and documentation quote them.
void printUsage() {
  printOut("");
  printOut("Positional arguments:");
  printOut("\tSingle platform: quorvane myapp 1.2");
  printOut("\tCross platform: quorvane /tmp/mybinares/ 1.2");
}

void createBuildDir() {
  std::string err;
  makeDirectoryAll(genDir, &err);
}

namespace {

// What a run publishes, from the command line; `genDir` and `version` are
// the process's own.
struct RunSettings {
  std::string platform;
  std::string appPath;
  std::string desc;
};

// What the input path is.
struct InputPath {
  bool found = false;  // false: `statErr` says why
  bool isDir = false;
  std::string statErr;
};

// On Windows, "C:\out\" in a batch file ends with an escaped quote, which
// swallows the rest of the command line into one argument; no Windows path
// holds a quote. The message for the first argument that holds one; "" when
// none does, and always on other hosts.
std::string quoteTrap(std::span<const std::string> argv) {
  if (kHostPathStyle != PathStyle::kWindows) return "";
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i].find('"') != std::string::npos)
      return "argument holds a double quote: " + argv[i] +
             "\n(a backslash before a closing quote, as in \"C:\\out\\\", swallowed the rest of "
             "the command line)";
  return "";
}

// Parses the command line and echoes the settings. Returns the exit status
// when the run ends here (help, an option error); nothing when it goes on
// with `s`, `genDir` and `version` set.
std::optional<int> parseCommandLine(std::span<const std::string> argv, RunSettings* s) {
  const std::string program = argv.empty() ? "quorvane" : argv[0];
  std::vector<Option> options;
  options.push_back(defineOption("o", "public", "Output directory for writing updates"));
  options.push_back(defineOption("desc", "same update", "Input program update description"));
  // The help text says "Defaults to running os/arch" although the default is
  // the fixed name of the tool's own target: the text is the interface's, and
  // stays as it is.
  options.push_back(defineOption(
      "platform", defaultPlatformName(),
      "Target platform in the form OS-ARCH. Defaults to running os/arch or the combination of "
      "the environment variables GOOS and GOARCH if both are set."));
  const std::string& outputDirFlag = optionValue(options, "o");
  const std::string& descFlag = optionValue(options, "desc");
  const std::string& platformFlag = optionValue(options, "platform");

  ParseResult parsed = parseOptions(options, argv.empty() ? argv : argv.subspan(1));
  if (const std::string trap = quoteTrap(argv); !trap.empty()) {
    parsed.outcome = ParseResult::kError;
    parsed.error = trap;
  }
  if (parsed.outcome != ParseResult::kParsed) {
    std::string text = parsed.outcome == ParseResult::kError ? parsed.error + "\n" : "";
    writeErr(text + usageText(program, options));
    return parsed.outcome == ParseResult::kError ? kExitFailed : kExitDone;
  }
  if (parsed.positional.size() < 2) {
    printOut(descFlag);
    printOut(outputDirFlag);
    writeErr(usageText(program, options));
    printUsage();
    return kExitDone;
  }

  printOut(bracketed(argv));
  s->platform = platformFlag;
  s->appPath = parsed.positional[0];
  s->desc = descFlag;
  version = parsed.positional[1];
  genDir = outputDirFlag;
  for (const std::string& line : {s->platform, s->appPath, version, s->desc, genDir})
    printOut(line);
  return std::nullopt;
}

// Names that would lead out of the output directory, or that the host would
// take for another file, stop the run before anything is written. The
// input's kind decides which names it publishes under: an input directory's
// entries are looked at once it is listed.
std::optional<Stop> refuseUnsafeNames(const RunSettings& s, const InputPath& input) {
  if (const std::string why = unsafeOutputReason(genDir); !why.empty())
    return fatalStop("output directory " + genDir + ": " + why);
  if (const std::string why = unsafeNameReason(version); !why.empty())
    return fatalStop("version " + version + ": " + why);
  if (const std::string why = unsafeNameReason(s.platform); !input.isDir && !why.empty())
    return fatalStop("platform " + s.platform + ": " + why);
  // Where names differ only in case are one file (Windows), a version must
  // not name an existing release in another case: its image would go into
  // that release, and the manifest name another.
  std::vector<DirEntry> top;
  std::string err;
  const std::vector<std::string_view> parts = pathComponents(version);
  if (!parts.empty() && listDirectory(genDir.empty() ? "." : genDir, &top, &err)) {
    const std::string key = nameKey(parts.front());
    for (const DirEntry& e : top)
      if (e.isDir && e.name != parts.front() && nameKey(e.name) == key)
        return fatalStop("version " + version + ": release " + e.name +
                         " differs only in case, and would be published into");
  }
  return std::nullopt;
}

// One publisher at a time per output directory, until this run ends; then
// whatever killed runs left there can go. A file system that can't lock at
// all is said once, and the run goes on unlocked; so does a run whose output
// directory could not be made, to fail where it first writes. Any other
// failure to take the lock stops the run before it writes.
std::optional<Stop> lockOutputDirectory(DirectoryLock* lock) {
  std::string err;
  switch (lock->lock(genDir.empty() ? "." : genDir, sayWaiting, &err)) {
    case DirectoryLock::Result::kLocked:
      // What a killed run kept aside may be the only good copy of a file:
      // put back (or let go, where its publish was complete) before any
      // temporary goes.
      if (auto stop = recoverKilledPublishes()) return stop;
      reclaimTemporaries();
      break;
    case DirectoryLock::Result::kUnsupported:
    case DirectoryLock::Result::kNoDirectory:
      printOut(err);
      break;
    case DirectoryLock::Result::kFailed:
      return fatalStop(err);
  }
  return std::nullopt;
}

// How many earlier releases get a patch: QUORVANE_PATCHES, a whole number;
// unset or empty, none. Anything else ends the run before it writes.
std::optional<int> readPatchCount(unsigned* count) {
  const std::string value = environmentValue(kPatchesSetting);
  *count = 0;
  if (value.empty()) return std::nullopt;
  if (value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos) {
    writeErr("invalid value " + quoteText(value) + " for " + kPatchesSetting +
             ": a whole number of earlier releases, at most 9999\n");
    return kExitFailed;
  }
  *count = static_cast<unsigned>(std::stoul(value));
  return std::nullopt;
}

// The feed's name that signatures carry, whether the clock is to be
// trusted against the tree's signatures, and the terms of the manifests'
// signatures (expiry, critical-below, rollout). A value that does not parse
// or that a trusted comment can't hold ends the run before it writes.
std::optional<Stop> readSigningSettings(PublishOptions* options) {
  options->feedName = environmentValue(kFeedNameSetting);
  options->trustClock = environmentValue(kTrustClockSetting) == "1";
  if (!options->feedName.empty() && !commentCanName(options->feedName))
    return fatalStop(std::string("invalid value ") + quoteText(options->feedName) + " for " +
                     kFeedNameSetting + ": a name without control characters");
  for (auto [setting, value] : {std::pair{kExpiresSetting, &options->expiresAfter},
                                std::pair{kRolloutSetting, &options->rollout}}) {
    const std::string text = environmentValue(setting);
    if (!text.empty() && !parseDuration(text, value))
      return fatalStop(std::string("invalid value ") + quoteText(text) + " for " + setting +
                       ": a duration such as 14d, 36h or 1d12h");
  }
  options->criticalBelow = environmentValue(kCriticalBelowSetting);
  if (const std::string& v = options->criticalBelow;
      !v.empty() && (!plainNameReason(v).empty() || !unsafeNameReason(v).empty()))
    return fatalStop(std::string("invalid value ") + quoteText(v) + " for " +
                     kCriticalBelowSetting + ": a release's name");
  for (const char* setting : {kExpiresSetting, kCriticalBelowSetting, kRolloutSetting})
    if (!environmentValue(setting).empty() && options->key == nullptr)
      return fatalStop(std::string(setting) + " is set without " + kSigningKeySetting +
                       ": only a signature can carry it");
  return std::nullopt;
}

// The signing key, when the setting names one: read and opened once, before
// anything is written. The settings leave the environment as they are read,
// what they held is wiped once the key is open, and a process that holds a
// key writes no core dump.
std::optional<Stop> openSigningKey(SigningKey* key) {
  std::string value = takeEnvironmentValue(kSigningKeySetting);
  std::string password = takeEnvironmentValue(kSigningKeyPasswordSetting);
  if (!value.empty() || !password.empty()) forbidCoreDumps();
  if (value.empty()) {
    sodium_memzero(password.data(), password.size());
    return std::nullopt;
  }
  const std::string message = loadSigningKey(&value, &password, key);
  if (!message.empty()) return fatalStop(message);
  return std::nullopt;
}

// Whether `platform` can be published as the key asks: with a key, every
// name must fit on a signature's trusted-comment line; without one, no file
// it replaces may be signed, or that file's old signature would stay.
std::optional<Stop> checkSigning(const std::string& platform, const PublishOptions& options) {
  const SigningKey* key = options.key;
  if (key == nullptr) return refuseUnsignedReplacement(platform, options.patches > 0);
  for (const auto& [what, name] :
       {std::pair<std::string, const std::string*>{"version", &version}, {"platform", &platform}})
    if (!commentCanName(*name))
      return fatalStop(what + " " + *name +
                       ": holds a control character, which a signature can't name");
  return std::nullopt;
}

// Publishes the single input, or every entry of the input directory in
// byte order of the names. A missing input stops the run here, once the
// output directory is made, as it always has. Every platform's signing is
// checked before the first is published.
std::optional<Stop> publishInputs(const RunSettings& s, const InputPath& input,
                                  const PublishOptions& options) {
  if (!input.found) return fatalStop(input.statErr);
  std::vector<DirEntry> inputs;
  std::string err;
  if (input.isDir && listDirectory(s.appPath, &inputs, &err)) {
    // One binary per platform, each named after its platform.
    if (auto stop = checkPlatformNames(s.appPath, inputs)) return stop;
    for (const DirEntry& entry : inputs)
      if (auto stop = checkSigning(entry.name, options)) return stop;
    for (const DirEntry& entry : inputs) {
      // An entry that is no file (a FIFO, a device) would block the run, or
      // never end: it stops the run at that entry.
      if (auto stop = createUpdate(joinPath({s.appPath, entry.name}), entry.name, s.desc,
                                   InputKind::kFileOrFolder, options))
        return stop;
    }
    return std::nullopt;
  }
  // A single input, or a directory that can't be listed, which the publisher
  // then reports when it fails to read it.
  if (auto stop = checkSigning(s.platform, options)) return stop;
  return createUpdate(s.appPath, s.platform, s.desc, InputKind::kAny, options);
}

}  // namespace

int runQuorvane(std::span<const std::string> argv) {
  RunSettings s;
  if (const std::optional<int> status = parseCommandLine(argv, &s)) return *status;
  InputPath input;
  input.found = statPath(s.appPath, &input.isDir, &input.statErr);
  PublishOptions options;
  if (const std::optional<int> status = readPatchCount(&options.patches)) return *status;
  if (auto stop = refuseUnsafeNames(s, input)) return finish(*stop);
  SigningKey key;
  if (auto stop = openSigningKey(&key)) return finish(*stop);
  if (key.isOpen()) options.key = &key;
  if (auto stop = readSigningSettings(&options)) return finish(*stop);
  createBuildDir();
  DirectoryLock lock;
  if (auto stop = lockOutputDirectory(&lock)) return finish(*stop);
  if (auto stop = publishInputs(s, input, options)) return finish(*stop);
  return kExitDone;
}

}  // namespace quorvane
