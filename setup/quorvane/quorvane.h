// The command line and run driver: parses the options, echoes the settings,
// makes the output directory, and publishes a single input file or every entry
// of an input directory.
#pragma once

#include <span>
#include <string>

namespace quorvane {

// The built-in platform name, replaced by "$GOOS-$GOARCH" when both are set.
inline constexpr const char* kBuiltinPlatform = "windows-amd64";

// The four help lines printed after the usage listing.
void printUsage();

// Creates `genDir` and its missing parents; failures show later, when the
// publisher writes into it.
void createBuildDir();

// Runs the tool on the whole argument vector (the program name first) and
// returns the exit status.
int runQuorvane(std::span<const std::string> argv);

}  // namespace quorvane
