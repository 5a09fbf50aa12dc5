#include "helpers.h"

#include "zlib_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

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
                                 const std::map<std::string, std::string>& env, unsigned mask) {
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
    std::vector<std::string> all = {"quorvane"};
    all.insert(all.end(), args.begin(), args.end());
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(QUORVANE_BIN, argv.data());
    _exit(127);
  }
  close(outFd);
  close(errFd);
  return tool;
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

RunningTool startTool(const std::string& cwd, const std::vector<std::string>& args) {
  return startToolWith(cwd, args, {}, 022);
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
