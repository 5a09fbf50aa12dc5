#include "quorvane.h"

#include <map>
#include <optional>
#include <vector>

#include "options.h"
#include "paths.h"
#include "publish.h"
#include "sys.h"

namespace quorvane {

namespace {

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

int runQuorvane(std::span<const std::string> argv) {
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
  const std::string& outputDirFlag = options[0].value;
  const std::string& descFlag = options[1].value;
  const std::string& platformFlag = options[2].value;

  const ParseResult parsed = parseOptions(options, argv.empty() ? argv : argv.subspan(1));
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
  const std::string& platform = platformFlag;
  const std::string& appPath = parsed.positional[0];
  const std::string& desc = descFlag;
  version = parsed.positional[1];
  genDir = outputDirFlag;
  for (const std::string& line : {platform, appPath, version, desc, genDir}) printOut(line);

  // Names that would lead out of the output directory, or that the host
  // would take for another file, stop the run before anything is written.
  std::string err;
  if (const std::string why = unsafeNameReason(version); !why.empty())
    return finish(fatalStop("version " + version + ": " + why));
  // The input's kind decides which names it publishes under; a missing
  // input stops the run once the output directory is made, as it always has.
  bool isDir = false;
  std::string statErr;
  const bool found = statPath(appPath, &isDir, &statErr);
  if (const std::string why = unsafeNameReason(platform); !isDir && !why.empty())
    return finish(fatalStop("platform " + platform + ": " + why));

  createBuildDir();

  // One publisher at a time per output directory, until this run ends; then
  // whatever killed runs left there can go.
  DirectoryLock lock;
  // A file system that can't lock at all is said once, and the run goes on
  // unlocked; so does a run whose output directory could not be made, to
  // fail where it first writes. Any other failure to take the lock stops
  // the run before it writes.
  switch (lock.lock(genDir.empty() ? "." : genDir, sayWaiting, &err)) {
    case DirectoryLock::Result::kLocked:
      reclaimTemporaries();
      break;
    case DirectoryLock::Result::kUnsupported:
    case DirectoryLock::Result::kNoDirectory:
      printOut(err);
      break;
    case DirectoryLock::Result::kFailed:
      return finish(fatalStop(err));
  }

  if (!found) return finish(fatalStop(statErr));
  std::vector<DirEntry> inputs;
  if (isDir && listDirectory(appPath, &inputs, &err)) {
    // One binary per platform, each named after its platform.
    if (auto stop = checkPlatformNames(appPath, inputs)) return finish(*stop);
    for (const DirEntry& input : inputs) {
      // An entry that is no file (a FIFO, a device) would block the run, or
      // never end: it stops the run at that entry.
      if (auto stop = createUpdate(joinPath({appPath, input.name}), input.name, desc,
                                   InputKind::kFileOrFolder))
        return finish(*stop);
    }
    return kExitDone;
  }
  // A single input, or a directory that can't be listed, which the publisher
  // then reports when it fails to read it.
  if (auto stop = createUpdate(appPath, platform, desc)) return finish(*stop);
  return kExitDone;
}

}  // namespace quorvane
