#include "helpers.h"

#include "json.h"
#include "sha256.h"
#include "zlib_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace quorvane::testing {

void ScratchDir::SetUp() {
  std::string tmpl = (fs::temp_directory_path() / "quorvane-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
}

void ScratchDir::TearDown() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::string& path, const std::string& text, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  chmod(path.c_str(), mode);
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      rel += "@";
    else if (it->is_directory())
      rel += "/";
    paths.push_back(rel);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::optional<std::string> gunzip(const std::string& gz) {
  return zlibInflate({reinterpret_cast<const uint8_t*>(gz.data()), gz.size()}, 16 + 15);
}

std::string randomBytes(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed;
  for (char& c : s) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  return s;
}

std::string sampleBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size);
  static const char* kWords[] = {"section", ".text",
                                 "\x7f"
                                 "ELF",
                                 "symbol_table", "0000"};
  while (s.size() < size) {
    if (rng() % 3 == 0) {
      for (int i = 0; i < 64 && s.size() < size; ++i) s += static_cast<char>(rng());
    } else {
      s += kWords[rng() % 5];
    }
  }
  s.resize(size);
  return s;
}

static RunningTool startToolWith(const std::string& cwd, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env, unsigned mask,
                                 const std::vector<std::string>& wrapper = {}) {
  RunningTool tool;
  char outName[] = "/tmp/quorvane-out-XXXXXX";
  char errName[] = "/tmp/quorvane-err-XXXXXX";
  int outFd = mkstemp(outName);
  int errFd = mkstemp(errName);
  tool.outName = outName;
  tool.errName = errName;
  tool.pid = fork();
  if (tool.pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    umask(mask);
    unsetenv("GOOS");
    unsetenv("GOARCH");
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    dup2(outFd, 1);
    dup2(errFd, 2);
    std::vector<char*> argv;
    std::vector<std::string> all = wrapper;
    all.push_back(wrapper.empty() ? "quorvane" : QUORVANE_BIN);
    all.insert(all.end(), args.begin(), args.end());
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (wrapper.empty())
      execv(QUORVANE_BIN, argv.data());
    else
      execvp(argv[0], argv.data());
    _exit(127);
  }
  close(outFd);
  close(errFd);
  return tool;
}

std::string manifestDigest(const std::string& path) {
  std::smatch m;
  const std::string text = readText(path);
  static const std::regex digest(R"re("Sha256": "([A-Za-z0-9+/=]{44})")re");
  if (!std::regex_search(text, m, digest)) return "";
  return m[1];
}

std::string digestOf(const std::string& data) {
  Sha256Digest digest;
  std::string err;
  if (!generateSha256({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, &digest, &err))
    return err;
  return base64(digest);
}

void expectConsistentTree(const std::string& out) {
  static const std::regex versionLine(R"re(\n    "Version": "([^"\\]*)",\n)re");
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json") || name.starts_with(".")) continue;
    const std::string platform = name.substr(0, name.size() - 5);
    std::smatch m;
    const std::string text = readText(entry.path().string());
    ASSERT_TRUE(std::regex_search(text, m, versionLine)) << name << ": " << text;
    const std::string image = out + "/" + std::string(m[1]) + "/" + platform + ".gz";
    std::optional<std::string> data = gunzip(readText(image));
    ASSERT_TRUE(data.has_value()) << image;
    EXPECT_EQ(digestOf(*data), manifestDigest(entry.path().string())) << name;
  }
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
    siginfo_t info{};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  const bool ended = waitFor(exited, seconds);
  if (!ended) kill(pid, SIGKILL);
  *result = finish();
  return ended;
}

std::string RunningTool::outSoFar() const {
  return readText(outName);
}

std::string RunningTool::errSoFar() const {
  return readText(errName);
}

RunningTool startTool(const std::string& cwd, const std::vector<std::string>& args,
                      const std::vector<std::string>& wrapper) {
  return startToolWith(cwd, args, {}, 022, wrapper);
}

bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

RunResult runTool(const std::string& cwd, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, unsigned mask) {
  return startToolWith(cwd, args, env, mask).finish();
}

std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && !entry.is_symlink())
      files[entry.path().lexically_relative(root).string()] = readText(entry.path().string());
  return files;
}

std::vector<std::string> temporaries(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name[0] == '.' && name.ends_with(".tmp"))
      found.push_back(entry.path().lexically_relative(root).string());
  }
  return found;
}

}  // namespace quorvane::testing
