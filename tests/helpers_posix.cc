// The tests' host pieces on POSIX hosts: running the tool with fork and exec.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "helpers.h"

namespace quorvane::testkit {

// Runs the tools under test as child processes and collects what they print and how they end. The
// start functions go through startToolWith, which forks and lets the child become the tool in
// execTool, while the parent keeps a RunningTool holding the pid and the names of two temporary
// files that catch the output. finish() reaps that pid, reads both files and deletes them, so it
// belongs once after each start; finishWithin() calls it itself. runToolIntoClosedPipe forks on
// its own because its output goes to a pipe and is not kept.
std::string reason(int posixErrno, unsigned long) {
  return std::strerror(posixErrno);
}

void setEnv(const char* name, const char* value) {
  if (value == nullptr)
    unsetenv(name);
  else
    setenv(name, value, 1);
  tzset();  // in case it was TZ
}

std::string ownExecutable() {
  return readText("/proc/self/exe");
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  // lstat looks at a symbolic link itself, not at its target. A failure gives 0, the same value as
  // a file with no permission bits.
  if (lstat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps setuid, setgid and sticky with the permissions: 0100644 becomes
  // 0644.
  return st.st_mode & 07777;
}

// Replaces this forked process with the tool: `wrapper`, then the tool
// (under the emulator when the tests run under one), then `args`. Without a
// wrapper the tool sees "quorvane" as its program name.
[[noreturn]] static void execTool(const std::vector<std::string>& wrapper,
                                  const std::vector<std::string>& args,
                                  const char* binary = QUORVANE_BIN,
                                  const char* name = "quorvane") {
  std::vector<std::string> all = wrapper;
  // With a wrapper, argv[0] belongs to the wrapper, so the tool is then named by its path.
  const bool named = wrapper.empty();
#ifdef QUORVANE_EMULATOR
  const std::string emulator = QUORVANE_EMULATOR;
  // Splits at each bar: "a|b" gives "a" (at 0, bar 1) and "b" (at 2, bar 3), then at is 4, past
  // the size, and the loop ends.
  for (size_t at = 0, bar; at <= emulator.size(); at = bar + 1) {
    bar = std::min(emulator.find('|', at), emulator.size());
    all.push_back(emulator.substr(at, bar - at));
  }
  if (named) all.insert(all.end(), {"-0", name});
  all.push_back(binary);
  const bool direct = false;
#else
  all.push_back(named ? name : binary);
  const bool direct = named;
#endif
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of `all`, which must not change from here until the
  // exec.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execv takes the path apart from argv[0], so the tool can run under another name; execvp looks
  // up a wrapper such as "bash" in PATH.
  if (direct)
    execv(binary, argv.data());
  else
    execvp(argv[0], argv.data());
  // Reached when the exec failed. _exit skips the exit handlers and the buffered output copied
  // from the test process.
  _exit(127);
}

static RunningTool startToolWith(const std::string& cwd, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env, unsigned mask,
                                 const std::vector<std::string>& wrapper = {},
                                 const char* binary = QUORVANE_BIN, const char* name = "quorvane") {
  RunningTool tool;
  char outName[] = "/tmp/quorvane-out-XXXXXX";
  char errName[] = "/tmp/quorvane-err-XXXXXX";
  // mkstemp writes the real name over the X's, so the names are copied into `tool` only
  // afterwards.
  int outFd = mkstemp(outName);
  int errFd = mkstemp(errName);
  tool.outName = outName;
  tool.errName = errName;
  tool.pid = fork();
  if (tool.pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    umask(mask);
    // Cleared before `env` is applied, so a test can still set either one itself.
    unsetenv("GOOS");
    unsetenv("GOARCH");
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execTool(wrapper, args, binary, name);
  }
  close(outFd);
  close(errFd);
  return tool;
}

std::map<std::string, std::string> faultShim(std::map<std::string, std::string> faults) {
  faults["LD_PRELOAD"] = FAULT_SHIM;
  // The stand-ins carry no sanitizer runtime and are loaded before it.
  faults["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  return faults;
}

RunResult runToolIntoClosedPipe(const std::string& cwd, const std::vector<std::string>& args,
                                bool closeErr) {
  // The read end is closed before the tool starts: its first write meets a
  // pipe without a reader, every time.
  int fds[2];
  if (pipe(fds) != 0) return {};
  close(fds[0]);
  RunResult result;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    unsetenv("GOOS");
    unsetenv("GOARCH");
    dup2(fds[1], 1);
    if (closeErr) dup2(fds[1], 2);
    // An ignored signal stays ignored across exec, so the default is restored here.
    signal(SIGPIPE, SIG_DFL);  // as a shell would start it
    execTool({}, args);
  }
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is reported as a shell does: SIGPIPE, 13, gives 141.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RunningTool startVerifier(const std::string& cwd, const std::vector<std::string>& args,
                          const std::vector<std::string>& wrapper) {
  return startToolWith(cwd, args, {}, 022, wrapper, QUORVANE_VERIFY_BIN, "quorvane-verify");
}

RunningTool startUpdater(const std::string& cwd, const std::vector<std::string>& args,
                         const std::vector<std::string>& wrapper,
                         const std::map<std::string, std::string>& env) {
  return startToolWith(cwd, args, env, 022, wrapper, QUORVANE_UPDATE_BIN, "quorvane-update");
}

RunningTool startProgram(const std::string& cwd, const std::string& program,
                         const std::vector<std::string>& args) {
  const std::string name = std::filesystem::path(program).filename().string();
  return startToolWith(cwd, args, {}, 022, {}, program.c_str(), name.c_str());
}

RunResult RunningTool::finish() {
  RunResult result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readText(outName);
  result.err = readText(errName);
  unlink(outName.c_str());
  unlink(errName.c_str());
  return result;
}

bool RunningTool::finishWithin(double seconds, RunResult* result) {
  auto exited = [&] {
    // With WNOHANG a child still running also returns 0, and si_pid stays 0; hence the zeroed
    // struct and the pid check. WNOWAIT leaves the child unreaped for finish().
    siginfo_t info{};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  const bool ended = waitFor(exited, seconds);
  // Without the kill, finish() would wait for as long as the tool runs.
  if (!ended) kill(pid, SIGKILL);
  *result = finish();
  return ended;
}

RunningTool startTool(const std::string& cwd, const std::vector<std::string>& args,
                      const std::vector<std::string>& wrapper,
                      const std::map<std::string, std::string>& env) {
  return startToolWith(cwd, args, env, 022, wrapper);
}

RunResult runTool(const std::string& cwd, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, unsigned mask) {
  return startToolWith(cwd, args, env, mask).finish();
}

}  // namespace quorvane::testkit
