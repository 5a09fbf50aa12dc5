// The tests' host pieces on Windows: running the tool with CreateProcessW.
#include <windows.h>

#include <cstdlib>
#include <ctime>

#include "helpers.h"
#include "win32_text.h"

namespace quorvane::testkit {

using quorvane::utf8;
using quorvane::wide;

namespace {

// One argument quoted so that the C runtime's parser reads it back whole.
std::wstring quoted(const std::wstring& arg) {
  // An empty argument must be quoted too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    // Backslashes are special to the parser only in front of a quotation mark, so each run of them
    // is counted before deciding how to write it.
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
    if (i == arg.size()) {
      // The closing quotation mark follows this run, so it is doubled: one backslash at the end of
      // the argument becomes two, and the mark still closes.
      out.append(backslashes * 2, L'\\');
      break;
    }
    // In front of a quotation mark, n backslashes become 2n + 1: the pairs stand for the
    // backslashes and the odd one escapes the mark. One becomes three. In front of other
    // characters they stay as they are.
    out.append(arg[i] == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    out += arg[i];
  }
  return out + L"\"";
}

// This process's environment without GOOS and GOARCH, then `extra`.
std::wstring environmentBlock(const std::map<std::string, std::string>& extra) {
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  // The block is a row of null-terminated strings closed by an empty one; each step passes an
  // entry and its terminator.
  for (const wchar_t* p = env; *p != L'\0'; p += std::wcslen(p) + 1) {
    const std::wstring entry = p;
    // Windows ignores case in variable names. The "=" in the comparison keeps variables whose
    // names merely begin this way.
    if (_wcsnicmp(p, L"GOOS=", 5) == 0 || _wcsnicmp(p, L"GOARCH=", 7) == 0) continue;
    block += entry;
    block += L'\0';
  }
  FreeEnvironmentStringsW(env);
  for (const auto& [name, value] : extra) {
    block += wide(name + "=" + value);
    block += L'\0';
  }
  // This second null ends the block.
  return block + L'\0';
}

// The built tool; a path of the Linux file system is reached under Wine
// through its drive Z:.
// `bin`, a path of the build tree, as Windows (or Wine) names it.
std::wstring toolPath(const std::string& bin = QUORVANE_BIN) {
  // "/b/tool" becomes "Z:/b/tool"; other paths pass unchanged.
  return wide(bin.starts_with('/') ? "Z:" + bin : bin);
}

std::string tempFileName(const char* prefix) {
  wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, dir);
  // With 0 as its number, the call picks an unused name and creates the file, which reserves it.
  GetTempFileNameW(dir, wide(prefix).c_str(), 0, name);
  return utf8(name);
}

HANDLE inheritableFile(const std::string& path) {
  // The TRUE makes the handle inheritable, without which the child could not write through it.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // CREATE_ALWAYS empties the file that tempFileName() made. The sharing flags let it be opened by
  // others while the child still writes.
  return CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

RunningTool startToolWith(const std::string& cwd, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, DWORD flags = 0,
                          const char* binary = QUORVANE_BIN, const wchar_t* name = L"quorvane") {
  RunningTool tool;
  tool.outName = tempFileName("qo");
  tool.errName = tempFileName("qe");
  HANDLE out = inheritableFile(tool.outName);
  HANDLE err = inheritableFile(tool.errName);
  // The name goes in unquoted, so it must not contain spaces. Which program runs is decided by
  // toolPath() below, not by this word.
  std::wstring commandLine = name;
  for (const std::string& a : args) commandLine += L" " + quoted(wide(a));
  std::wstring environment = environmentBlock(env);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Without this flag the three handles below would be ignored.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  // Under Wine a process start now and then fails on a busy machine, before
  // the tool runs at all: try again a few times.
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    // Pauses only before the second and third attempts, so a start that fails for good costs 400
    // ms of waiting.
    if (attempt > 0) Sleep(200);
    // CreateProcessW may write into the command line, hence a modifiable buffer. The TRUE passes
    // the inheritable handles on, and the Unicode flag tells it that the environment is in wide
    // characters.
    started = CreateProcessW(toolPath(binary).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | flags, environment.data(),
                             wide(cwd).c_str(), &startup, &process) != 0;
  }
  if (started) {
    // Only the process handle is kept; finish() closes it.
    CloseHandle(process.hThread);
    tool.pid = static_cast<int>(process.dwProcessId);
    tool.handle = reinterpret_cast<intptr_t>(process.hProcess);
  } else {
    // Said where the test's output shows it: status -1 and this on standard error.
    const std::string why = "CreateProcessW failed: " + reason(0, GetLastError()) + "\n";
    DWORD written = 0;
    // `handle` stays -1 on this path, so finish() skips the wait and returns this text as `err`.
    WriteFile(err, why.data(), static_cast<DWORD>(why.size()), &written, nullptr);
  }
  // The child has its own copies. Left open, these inheritable handles would also pass to programs
  // started later.
  CloseHandle(out);
  CloseHandle(err);
  return tool;
}

}  // namespace

std::string reason(int, unsigned long windowsCode) {
  wchar_t* buffer = nullptr;
  // The call allocates the text itself and stores its address through the cast argument, so
  // LocalFree() has to release it.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, windowsCode, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = utf8({buffer, n});
  LocalFree(buffer);
  // System messages end in a line break, which the tool's messages are compared without.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

void setEnv(const char* name, const char* value) {
  // An empty value removes the variable here, so "" and nullptr have the same effect on this host.
  _wputenv_s(wide(name).c_str(), value == nullptr ? L"" : wide(value).c_str());
  _tzset();  // in case it was TZ
}

std::string ownExecutable() {
  wchar_t path[MAX_PATH + 1];
  // A null module means the executable of this process.
  GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  return readText(utf8(path));
}

unsigned modeOf(const std::string&) {
  return 0;  // Windows has no permission bits
}

RunResult RunningTool::finish() {
  RunResult result;
  HANDLE process = reinterpret_cast<HANDLE>(handle);
  // INVALID_HANDLE_VALUE is -1, the value `handle` has when nothing was started; `status` then
  // keeps its -1.
  if (process != INVALID_HANDLE_VALUE) {
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    // Marks the handle as closed, so it is not waited on again.
    handle = -1;
    // The code is taken as a signed number, with no 128 + signal form: 0xC0000005 becomes
    // -1073741819.
    result.status = static_cast<int>(code);
  }
  result.out = readText(outName);
  result.err = readText(errName);
  DeleteFileW(wide(outName).c_str());
  DeleteFileW(wide(errName).c_str());
  return result;
}

bool RunningTool::finishWithin(double seconds, RunResult* result) {
  HANDLE process = reinterpret_cast<HANDLE>(handle);
  // The wait takes milliseconds, 2.5 seconds being 2500, and returns 0 when the process has ended.
  const bool ended = WaitForSingleObject(process, static_cast<DWORD>(seconds * 1000)) == 0;
  // finish() then reports 255 as the status.
  if (!ended) TerminateProcess(process, 255);
  *result = finish();
  return ended;
}

RunningTool startTool(const std::string& cwd, const std::vector<std::string>& args,
                      const std::vector<std::string>&,
                      const std::map<std::string, std::string>& env) {
  // The wrapper is ignored on this host.
  return startToolWith(cwd, args, env);
}

RunningTool startVerifier(const std::string& cwd, const std::vector<std::string>& args,
                          const std::vector<std::string>&) {
  return startToolWith(cwd, args, {}, 0, QUORVANE_VERIFY_BIN, L"quorvane-verify");
}

RunningTool startToolInNewProcessGroup(const std::string& cwd,
                                       const std::vector<std::string>& args) {
  return startToolWith(cwd, args, {}, CREATE_NEW_PROCESS_GROUP);
}

RunResult runTool(const std::string& cwd, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, unsigned) {
  // The umask is ignored, as Windows has none.
  return startToolWith(cwd, args, env).finish();
}

}  // namespace quorvane::testkit
