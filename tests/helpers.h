// Shared pieces of the tests: a scratch directory, file helpers, an
// independent gzip reader (zlib) and a runner for the built executable.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testing {

// A fresh directory per test, removed afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // `rel` below the scratch directory.
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
};

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text, unsigned mode = 0644);
unsigned modeOf(const std::string& path);  // permission bits
bool exists(const std::string& path);

// Every path below `root`, relative, sorted; directories end with "/",
// symbolic links with "@".
std::vector<std::string> listTree(const std::string& root);

// Inflates one gzip member with zlib; nothing when the data is not exactly one
// valid member (trailing bytes included).
std::optional<std::string> gunzip(const std::string& gz);

// Deterministic bytes that do not compress.
std::string randomBytes(size_t size, uint32_t seed = 99);

// A deterministic mix of compressible and random-looking bytes.
std::string sampleBytes(size_t size, uint32_t seed = 1);

// Every regular file below `root` with its content, by relative path.
std::map<std::string, std::string> snapshot(const std::string& root);

// The temporary files (names that begin with "." and end with ".tmp") left
// anywhere below `root`.
std::vector<std::string> temporaries(const std::string& root);

// The digest that the manifest at `path` names, as Base64; "" when it names none.
std::string manifestDigest(const std::string& path);

// The SHA-256 of `data` as Base64, as a manifest names it.
std::string digestOf(const std::string& data);

// Checks every manifest directly in `out`: it names a version whose image
// exists, decompresses, and has the manifest's digest.
void expectConsistentTree(const std::string& out);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the built quorvane in `cwd` with `args` (argv[0] is "quorvane"),
// umask `mask`, GOOS and GOARCH removed and then `env` added.
RunResult runTool(const std::string& cwd, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}, unsigned mask = 022);

// The same, started in the background: finish() waits for it.
struct RunningTool {
  int pid = -1;
  std::string outName, errName;
  RunResult finish();
  // Waits at most `seconds`; false, after killing it, when it had not ended.
  bool finishWithin(double seconds, RunResult* result);
  // What it has written to standard output and standard error so far.
  std::string outSoFar() const;
  std::string errSoFar() const;
};
// `wrapper`, when given, is a command line that runs the tool: the tool's own
// argument vector is appended to it (as in "unshare --pid --fork").
RunningTool startTool(const std::string& cwd, const std::vector<std::string>& args,
                      const std::vector<std::string>& wrapper = {});

// Polls `done` every few milliseconds for at most `seconds`; its last answer.
bool waitFor(const std::function<bool()>& done, double seconds = 20);

}  // namespace quorvane::testing
