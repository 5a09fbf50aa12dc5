// Shared pieces of the tests: a scratch directory, file helpers, an
// independent gzip reader (zlib) and a runner for the built executable.
// helpers.cc holds what every host shares; helpers_posix.cc and
// helpers_win32.cc what differs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvane::testkit {

#ifdef _WIN32
inline constexpr bool kPosixHost = false;
#else
inline constexpr bool kPosixHost = true;
#endif

// Whether the tests and the tool run under AddressSanitizer or
// ThreadSanitizer, whose runtimes need far more address space and file
// descriptors than the tool itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// `path`, written with "/", in the host's separators, as the tool prints it.
std::string native(std::string path);

// The host's reason for a failure, as the tool prints it: the C library's
// text for `posixErrno` on POSIX hosts, Windows' text for `windowsCode` there.
std::string reason(int posixErrno, unsigned long windowsCode);

// Windows error codes the tests expect.
inline constexpr unsigned long kFileNotFound = 2, kPathNotFound = 3, kAccessDenied = 5;

// Sets an environment variable of this process; unsets it for nullptr.
void setEnv(const char* name, const char* value);

// The bytes of the running test executable.
std::string ownExecutable();

// A fresh directory per test, removed afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // `rel` below the scratch directory.
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
};

struct RunResult;

// The fixture of every test that runs the tool or its publisher: a scratch
// directory to run in, and the process-wide genDir and version put back as
// they were after each test.
class ToolTest : public ScratchDir {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs the tool in the scratch directory (see runTool()).
  RunResult run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {});
  // Publishes `content` as release `version` into `out` and checks it worked.
  void publish(const std::string& out, const std::string& content, const std::string& version);

 private:
  std::string savedGenDir_, savedVersion_;
};

// The bytes of `text`, as the tool's interfaces take them.
inline std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string readText(const std::string& path);
bool makeDir(const std::string& path);  // one directory; false when it can't be made
void writeText(const std::string& path, const std::string& text, unsigned mode = 0644);
unsigned modeOf(const std::string& path);  // permission bits (POSIX hosts)
bool exists(const std::string& path);

// Writes `parts` to `dest` through the tool's PendingFile: created, appended
// to, finished and committed.
bool writeFileAtomic(const std::string& dest, std::span<const std::span<const uint8_t>> parts,
                     std::string* err);

// Reads the whole input at `path` through the tool's InputFile, in pieces of
// `piece` bytes.
bool readWhole(const std::string& path, size_t piece, std::string* data, std::string* err);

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

// The temporary files and journals (names that begin with "." and end with
// ".tmp" or ".journal") left anywhere below `root`.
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
// umask `mask` (POSIX hosts), GOOS and GOARCH removed and then `env` added.
RunResult runTool(const std::string& cwd, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}, unsigned mask = 022);

// The environment that loads the fault stand-ins (tests/fault_shim.cc) into
// the tool, with `faults` choosing which. POSIX hosts.
std::map<std::string, std::string> faultShim(std::map<std::string, std::string> faults);

// Runs the built quorvane in `cwd` as runTool() does, with standard output
// (and, with `closeErr`, standard error) a pipe that nobody reads. POSIX hosts.
RunResult runToolIntoClosedPipe(const std::string& cwd, const std::vector<std::string>& args,
                                bool closeErr);

// The same, started in the background: finish() waits for it.
struct RunningTool {
  int pid = -1;
  intptr_t handle = -1;  // the process's handle (Windows)
  std::string outName, errName;
  RunResult finish();
  // Waits at most `seconds`; false, after killing it, when it had not ended.
  bool finishWithin(double seconds, RunResult* result);
  // What it has written to standard error so far.
  std::string errSoFar() const;
};
// `wrapper`, when given, is a command line that runs the tool: the tool's own
// argument vector is appended to it (as in "unshare --pid --fork"). `env` is
// added to the environment, as for runTool().
RunningTool startTool(const std::string& cwd, const std::vector<std::string>& args,
                      const std::vector<std::string>& wrapper = {},
                      const std::map<std::string, std::string>& env = {});

// The built quorvane-verify, started in `cwd` with `args`, under `wrapper`
// as startTool() takes it (POSIX hosts; Windows takes none).
RunningTool startVerifier(const std::string& cwd, const std::vector<std::string>& args,
                          const std::vector<std::string>& wrapper = {});

// The built quorvane-update, likewise, `env` added (POSIX hosts).
RunningTool startUpdater(const std::string& cwd, const std::vector<std::string>& args,
                         const std::vector<std::string>& wrapper = {},
                         const std::map<std::string, std::string>& env = {});

// Any program built for the tests (an example), started likewise from its
// file `program`, with argv[0] its name (POSIX hosts).
RunningTool startProgram(const std::string& cwd, const std::string& program,
                         const std::vector<std::string>& args);

// Windows: started in a process group of its own, so that a console control
// event can be sent to it alone.
RunningTool startToolInNewProcessGroup(const std::string& cwd,
                                       const std::vector<std::string>& args);

// Polls `done` every few milliseconds for at most `seconds`; its last answer.
bool waitFor(const std::function<bool()>& done, double seconds = 20);

}  // namespace quorvane::testkit
