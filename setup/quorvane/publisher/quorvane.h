// The command line and run driver: parses the options, echoes the settings,
// makes the output directory, and publishes a single input file or every entry
// of an input directory.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "stop.h"
#include "sys.h"

namespace quorvane {

// The built-in platform name, replaced by "$GOOS-$GOARCH" when both are set.
inline constexpr const char* kBuiltinPlatform = "windows-amd64";

// The four help lines printed after the usage listing.
void printUsage();

// Creates `genDir` and its missing parents; failures show later, when the
// publisher writes into it.
void createBuildDir();

// In directory mode every entry of the input directory `dir` names a
// platform: refuses the directory, before anything is published, when one of
// them can't be used as such (see unsafeNameReason()) or when two of them
// would be one file on the host (names that differ only in case, on Windows).
std::optional<Stop> checkPlatformNames(const std::string& dir, std::span<const DirEntry> inputs);

// Runs the tool on the whole argument vector (the program name first) and
// returns the exit status.
int runQuorvane(std::span<const std::string> argv);

}  // namespace quorvane
