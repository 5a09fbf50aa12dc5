// The host interface on Windows. Every call is a wide (UTF-16) Win32 call, and
// paths and texts are converted from and to UTF-8 here, so that names and
// texts are UTF-8 everywhere else, as on POSIX hosts. Long paths get the
// "\\?\" form, which lifts the 260-character limit.
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>

#include "paths.h"
#include "stop.h"
#include "sys.h"
#include "temp_name.h"
#include "win32_text.h"

namespace quorvane {

namespace {

// `path` for the wide calls. A path whose full form comes near or over
// MAX_PATH (a relative one under a deep current directory too) is made
// absolute and given the "\\?\" (or "\\?\UNC\") prefix, the only form that
// every Windows takes past that length.
std::wstring winPath(std::string_view path) {
  constexpr size_t kNearMaxPath = 240;
  std::wstring w = wide(path);
  if (w.starts_with(L"\\\\?\\")) return w;
  const bool rooted = w.size() >= 3 && w[1] == L':' && (w[2] == L'\\' || w[2] == L'/');
  const bool unc = w.starts_with(L"\\\\") || w.starts_with(L"//");
  const size_t base = rooted || unc ? 0 : GetCurrentDirectoryW(0, nullptr);
  if (base + w.size() < kNearMaxPath) return w;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Windows' own text for `code`, without the line break it ends with.
std::string reasonText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n == 0 ? "error " + std::to_string(code) : utf8({buffer, n});
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

bool fail(std::string* err, std::string_view op, std::string_view path,
          DWORD code = GetLastError()) {
  *err = std::string(op) + " " + std::string(path) + ": " + reasonText(code);
  return false;
}

HANDLE handleOf(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Closes a handle when it goes out of scope.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h);
  }
  bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

// Opens `path` with no access right, for its attributes, following links.
HANDLE openForAttributes(std::string_view path) {
  return CreateFileW(winPath(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

int64_t toNs(FILETIME t) {
  return static_cast<int64_t>((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) * 100;
}

// A console control handler runs on a thread of its own: it takes this mutex
// and keeps it until the process has ended, so nothing that the cleanup reads
// changes while it runs (see InterruptionsHeld).
std::recursive_mutex interruptionMutex;
void (*interruptCleanup)() = nullptr;

BOOL WINAPI cleanUpAndEnd(DWORD event) {
  // Each ends the process as the POSIX signal that means the same would.
  const int sig = event == CTRL_C_EVENT ? 2 : event == CTRL_BREAK_EVENT ? 15 : 1;
  interruptionMutex.lock();
  if (interruptCleanup != nullptr) interruptCleanup();
  std::fflush(stdout);
  ExitProcess(static_cast<UINT>(exitStatusForSignal(sig)));
}

// FNV-1a of `text`, for a name derived from a path.
uint64_t hashOf(std::wstring_view text) {
  uint64_t h = 14695981039346656037u;
  for (wchar_t c : text) {
    h ^= static_cast<uint16_t>(c);
    h *= 1099511628211u;
  }
  return h;
}

// How long a file that another process holds (a reader that shares no
// deletion, a scanner that opens every new file for a moment, a build that
// still writes) is waited for before the tool gives up on it.
constexpr ULONGLONG kPatienceMs = 10000;

bool isBusy(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

// Calls `attempt` until it succeeds, fails for another reason than a file
// that another process holds (`busy` tells by the error code), or
// kPatienceMs have passed; its last result, with GetLastError() telling why
// it failed.
template <typename Attempt, typename Busy = bool (*)(DWORD)>
bool patiently(const Attempt& attempt, const Busy& busy = isBusy) {
  const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
  for (;;) {
    if (attempt()) return true;
    const DWORD code = GetLastError();
    if (!busy(code) || GetTickCount64() >= deadline) {
      SetLastError(code);
      return false;
    }
    Sleep(50);
  }
}

// Opens the existing `path` for reading, waiting for a holder to let go.
HANDLE openPatiently(const std::wstring& path, DWORD share, DWORD flags) {
  HANDLE h = INVALID_HANDLE_VALUE;
  patiently([&] {
    h = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr);
    return h != INVALID_HANDLE_VALUE;
  });
  return h;
}

// Clears the read-only attribute of `path`; tells whether it had one.
bool clearReadOnly(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0)
    return false;
  return SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
}

// Deletes `path`, a read-only file too.
bool deleteFile(const std::wstring& path) {
  if (DeleteFileW(path.c_str())) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && clearReadOnly(path)) return DeleteFileW(path.c_str()) != 0;
  SetLastError(code);
  return false;
}

// A temporary is held by keeping it open: a sweeping run opens it with no
// sharing at all, which fails while any other handle is open. Sharing
// deletion lets it be renamed (and removed) while held.
constexpr DWORD kHeldSharing = FILE_SHARE_READ | FILE_SHARE_DELETE;

}  // namespace

// --- The process -----------------------------------------------------------

std::vector<std::string> processArguments(int, char**) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(utf8(wargv[i]));
  LocalFree(wargv);
  return args;
}

std::string environmentValue(const char* name) {
  const wchar_t* value = _wgetenv(wide(name).c_str());
  return value == nullptr ? "" : utf8(value);
}

std::string takeEnvironmentValue(const char* name) {
  const std::wstring wname = wide(name);
  wchar_t* value = _wgetenv(wname.c_str());
  if (value == nullptr) return "";
  std::string taken = utf8(value);
  std::fill_n(static_cast<volatile wchar_t*>(value), wcslen(value), L'\0');
  _wputenv_s(wname.c_str(), L"");
  SetEnvironmentVariableW(wname.c_str(), nullptr);
  return taken;
}

// Windows writes a crash dump only where its error reporting is set up to
// keep them; the error box that offers to send one is turned off.
void forbidCoreDumps() {
  SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX);
}

// Text goes to a console as UTF-16, whatever its code page; elsewhere as the
// UTF-8 bytes it is.
static void writeTo(FILE* stream, DWORD handleId, std::string_view text) {
  HANDLE h = GetStdHandle(handleId);
  DWORD mode = 0;
  if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
    const std::wstring w = wide(text);
    DWORD written = 0;
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void printOut(std::string_view text) {
  writeTo(stdout, STD_OUTPUT_HANDLE, std::string(text) + "\n");
}

void writeErr(std::string_view text) {
  std::fflush(stdout);
  writeTo(stderr, STD_ERROR_HANDLE, text);
}

std::tm localTime(std::time_t when) {
  // The system's time zone, with its current rules (the tool asks for the
  // present), as Windows itself shows the time. The C runtime would read TZ
  // instead, which shells such as Git Bash export in a form it misreads.
  ULARGE_INTEGER ticks;  // 100 ns since 1601
  ticks.QuadPart = (static_cast<uint64_t>(when) + 11644473600u) * 10000000u;
  const FILETIME ft{ticks.LowPart, ticks.HighPart};
  SYSTEMTIME utc, local;
  std::tm t{};
  if (when < 0 || !FileTimeToSystemTime(&ft, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    localtime_s(&t, &when);
    return t;
  }
  t.tm_year = local.wYear - 1900;
  t.tm_mon = local.wMonth - 1;
  t.tm_mday = local.wDay;
  t.tm_hour = local.wHour;
  t.tm_min = local.wMinute;
  t.tm_sec = local.wSecond;
  t.tm_wday = local.wDayOfWeek;
  t.tm_isdst = -1;
  return t;
}

bool randomBytes(std::span<uint8_t> out) {
  return BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

unsigned processorCount() {
  return std::max<DWORD>(1, GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

uint8_t* allocatePages(size_t size) {
  return static_cast<uint8_t*>(_aligned_malloc(size, 4096));
}

void freePages(uint8_t* p) {
  _aligned_free(p);
}

void shrinkPages(uint8_t*, size_t, size_t) {}

uint8_t* allocateReleased(size_t size) {
  return static_cast<uint8_t*>(
      VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void releasePages(uint8_t* p, size_t) {
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

namespace {

// `arg` quoted for a command line as CommandLineToArgvW() reads it back.
std::wstring quotedArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    quoted += c;
  }
  quoted.append(2 * slashes, L'\\');
  return quoted + L"\"";
}

}  // namespace

bool startInPlace(const std::string& path, const std::vector<std::string>& args, std::string* err) {
  std::wstring line;
  for (const std::string& a : args) line += (line.empty() ? L"" : L" ") + quotedArgument(wide(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(winPath(path).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &started))
    return fail(err, "start", path);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return true;
}

// --- Interruptions -----------------------------------------------------------

void installInterruptCleanup(void (*cleanup)()) {
  interruptCleanup = cleanup;
  SetConsoleCtrlHandler(cleanUpAndEnd, TRUE);
}

InterruptionsHeld::InterruptionsHeld() {
  interruptionMutex.lock();
}

InterruptionsHeld::~InterruptionsHeld() {
  interruptionMutex.unlock();
}

// --- Files and directories -----------------------------------------------------

bool statPath(const std::string& path, bool* isDir, std::string* err) {
  Handle h(openForAttributes(path));
  BY_HANDLE_FILE_INFORMATION info;
  if (!h.valid() || !GetFileInformationByHandle(h.h, &info)) return fail(err, "stat", path);
  *isDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

bool permissionBits(const std::string&, unsigned*) {
  return false;
}

std::string nameKey(std::string_view name) {
  std::wstring w = wide(name);
  CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
  return utf8(w);
}

bool mayWriteIn(const std::string&, std::string*) {
  return true;  // access rights tell only once a file is made
}

bool isLink(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(winPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

namespace {

// The path that `path` resolves to, every link followed, in upper case;
// "" when it can't be opened.
std::wstring finalPathKey(std::string_view path) {
  Handle h(openForAttributes(path));
  if (!h.valid()) return L"";
  std::wstring final(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h.h, final.data(), static_cast<DWORD>(final.size()), 0);
  if (n >= final.size()) {
    final.resize(n);
    n = GetFinalPathNameByHandleW(h.h, final.data(), static_cast<DWORD>(final.size()), 0);
  }
  if (n == 0 || n >= final.size()) return L"";
  final.resize(n);
  CharUpperBuffW(final.data(), static_cast<DWORD>(final.size()));
  return final;
}

}  // namespace

bool resolveLinks(const std::string& path, std::string* resolved, std::string* err) {
  Handle h(openForAttributes(path));
  std::wstring final(MAX_PATH, L'\0');
  DWORD n = 0;
  if (h.valid()) {
    n = GetFinalPathNameByHandleW(h.h, final.data(), static_cast<DWORD>(final.size()), 0);
    if (n >= final.size()) {
      final.resize(n);
      n = GetFinalPathNameByHandleW(h.h, final.data(), static_cast<DWORD>(final.size()), 0);
    }
  }
  if (n == 0 || n >= final.size()) return fail(err, "resolve", path);
  final.resize(n);
  // "\\?\C:\dir\file" or "\\?\UNC\server\share\file".
  if (final.starts_with(L"\\\\?\\UNC\\"))
    final = L"\\\\" + final.substr(8);
  else if (final.starts_with(L"\\\\?\\"))
    final = final.substr(4);
  *resolved = utf8(final);
  return true;
}

bool executablePath(std::string* path, std::string* err) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return fail(err, "find", "this program");
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(name.size() * 2);
  }
  *path = utf8(name);
  return true;
}

bool resolvesOutside(const std::string& root, const std::string& rel) {
  const std::string top = root.empty() ? "." : root;
  const std::wstring base = finalPathKey(top), at = finalPathKey(joinPath({top, rel}));
  if (base.empty() || at.empty()) return false;
  return !(at == base ||
           (at.starts_with(base) && (base.ends_with(L'\\') || at[base.size()] == L'\\')));
}

bool readDirectory(const std::string& path, std::vector<DirEntry>* entries, std::string* err) {
  entries->clear();
  // An empty path names no directory (the pattern would list the drive's root).
  if (path.empty()) return fail(err, "open", path, ERROR_PATH_NOT_FOUND);
  WIN32_FIND_DATAW data;
  // joinPath() keeps a bare drive ("D:*") its current directory's.
  HANDLE find = FindFirstFileExW(winPath(joinPath({path, "*"})).c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // no entries at all
    return fail(err, "open", path);
  }
  DWORD code = ERROR_NO_MORE_FILES;
  do {
    const std::string name = utf8(data.cFileName);
    if (name == "." || name == "..") continue;
    // A link to a directory (a reparse point) is no directory.
    const bool isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                       (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    entries->push_back({name, isDir});
  } while (FindNextFileW(find, &data) || (code = GetLastError()) != ERROR_NO_MORE_FILES);
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return fail(err, "readdirent", path, code);
  return true;
}

bool createDirectory(const std::string& path, bool* exists, std::string* err) {
  *exists = false;
  if (CreateDirectoryW(winPath(path).c_str(), nullptr)) return true;
  const DWORD code = GetLastError();
  *exists = code == ERROR_ALREADY_EXISTS;
  return fail(err, "mkdir", path, code);
}

bool canOpen(const std::string& path, std::string* err) {
  // A file that another process holds for a moment (a scanner that opens
  // every new file) is busy, not unopenable.
  const HANDLE h = openPatiently(winPath(path), kShareAll, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return fail(err, "open", path);
  CloseHandle(h);
  return true;
}

void removeFile(const char* path) {
  deleteFile(winPath(path));
}

void removeFilePatiently(const std::string& path) {
  const std::wstring w = winPath(path);
  patiently([&] { return deleteFile(w); });
}

bool renameFile(const char* from, const char* to) {
  const std::wstring dest = winPath(to);
  clearReadOnly(dest);
  return MoveFileExW(winPath(from).c_str(), dest.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// --- Reading -------------------------------------------------------------------

bool openForReading(const std::string& path, InputKind kind, FileHandle* file, std::string* err) {
  // No write sharing: a build that still writes the input keeps it from
  // being opened (it is waited for a while), and none can start writing
  // while it is read.
  const std::wstring w = winPath(path);
  const HANDLE h = openPatiently(w, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_FLAG_SEQUENTIAL_SCAN);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    const DWORD attributes = GetFileAttributesW(w.c_str());
    if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      *err = "read " + path + ": Is a directory";  // as POSIX hosts say it
      return false;
    }
    if (isBusy(code)) {
      *err = "read " + path + ": another process has it open for writing";
      return false;
    }
    return fail(err, "open", path, code);
  }
  if (kind == InputKind::kFileOrFolder && GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    *err = "read " + path + ": not a regular file";
    return false;
  }
  *file = reinterpret_cast<FileHandle>(h);
  return true;
}

bool fileState(FileHandle file, FileState* state, const std::string& name, std::string* err) {
  *state = {};
  if (GetFileType(handleOf(file)) != FILE_TYPE_DISK) return true;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handleOf(file), &info)) return fail(err, "stat", name);
  *state = {true, (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
            toNs(info.ftLastWriteTime)};
  return true;
}

bool readSome(FileHandle file, std::span<uint8_t> buf, size_t* got, const std::string& name,
              std::string* err) {
  const DWORD piece = static_cast<DWORD>(std::min<size_t>(buf.size(), DWORD{1} << 30));
  DWORD n = 0;
  *got = 0;
  if (!ReadFile(handleOf(file), buf.data(), piece, &n, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return true;  // the writer is done
    return fail(err, "read", name, code);
  }
  *got = n;
  return true;
}

bool readAt(FileHandle file, uint64_t offset, std::span<uint8_t> buf, size_t* got,
            const std::string& name, std::string* err) {
  *got = 0;
  while (*got < buf.size()) {
    const uint64_t at = offset + *got;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(buf.size() - *got, DWORD{1} << 30));
    DWORD n = 0;
    if (!ReadFile(handleOf(file), buf.data() + *got, piece, &n, &where)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return fail(err, "read", name, code);
    }
    if (n == 0) break;
    *got += n;
  }
  return true;
}

void closeFile(FileHandle file) {
  CloseHandle(handleOf(file));
}

bool openRegularFile(const std::string& path, FileHandle* file, uint64_t* size, std::string* err) {
  const HANDLE h = openPatiently(winPath(path), kShareAll, FILE_FLAG_SEQUENTIAL_SCAN);
  if (h == INVALID_HANDLE_VALUE) return fail(err, "open", path);
  LARGE_INTEGER bytes;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &bytes)) {
    *err = "open " + path + ": not a regular file";
    CloseHandle(h);
    return false;
  }
  *file = reinterpret_cast<FileHandle>(h);
  *size = static_cast<uint64_t>(bytes.QuadPart);
  return true;
}

std::string scratchDirectory() {
  wchar_t dir[MAX_PATH + 2];
  const DWORD n = GetTempPathW(static_cast<DWORD>(std::size(dir)), dir);
  return n > 0 && n < std::size(dir) ? utf8(std::wstring(dir, n)) : ".";
}

bool errorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// --- Writing ---------------------------------------------------------------------

Held createHeld(const std::string& path, FileHandle* file, const std::string& name,
                std::string* err) {
  HANDLE h = CreateFileW(winPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kHeldSharing, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return Held::kNameTaken;
    fail(err, "open", name, code);
    return Held::kFailed;
  }
  *file = reinterpret_cast<FileHandle>(h);
  return Held::kHeld;
}

// An open handle on any name of a file keeps Windows from renaming another
// file over it, so the further name is not held open: a sweeping run that
// reached it could remove it. Sweeps reach only an output directory and the
// directories directly below it, never the version directory where the name
// lives, but for output directories nested on purpose.
Held linkHeld(const std::string& existing, const std::string& path, FileHandle* file,
              std::string* err) {
  if (!CreateHardLinkW(winPath(path).c_str(), winPath(existing).c_str(), nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return Held::kNameTaken;
    fail(err, "link", existing, code);
    return Held::kFailed;
  }
  *file = kNoFile;
  return Held::kHeld;
}

bool removeIfUnheld(const std::string& path) {
  // Opened with no sharing at all, which fails while a live run holds it;
  // then marked for deletion, a read-only one after its attribute is cleared.
  Handle h(CreateFileW(winPath(path).c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                       0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return false;
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h.h, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
    SetFileInformationByHandle(h.h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO dispose{TRUE};
  return SetFileInformationByHandle(h.h, FileDispositionInfo, &dispose, sizeof dispose) != 0;
}

bool writeAll(FileHandle file, std::span<const uint8_t> data, const std::string& name,
              std::string* err) {
  while (!data.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(data.size(), DWORD{1} << 30));
    DWORD written = 0;
    if (!WriteFile(handleOf(file), data.data(), piece, &written, nullptr))
      return fail(err, "write", name);
    data = data.subspan(written);
  }
  return true;
}

// Windows writes back by itself; the sync does the rest.
void startWriteback(FileHandle, uint64_t, uint64_t) {}

bool openOwnFile(const std::string& path, FileHandle* file, uint64_t* size, std::string* err) {
  HANDLE h =
      CreateFileW(winPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(err, "open", path);
  LARGE_INTEGER length{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileSizeEx(h, &length) || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1) {
    CloseHandle(h);
    *err = "open " + path + ": not a file of this program's own";
    return false;
  }
  LARGE_INTEGER end{};
  SetFilePointerEx(h, end, nullptr, FILE_END);
  *file = reinterpret_cast<FileHandle>(h);
  *size = static_cast<uint64_t>(length.QuadPart);
  return true;
}

bool setFileEnd(FileHandle file, uint64_t size, bool toStart, const std::string& name,
                std::string* err) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(handleOf(file), &length)) return fail(err, "stat", name);
  if (static_cast<uint64_t>(length.QuadPart) > size &&
      (!SetFilePointerEx(handleOf(file), at, nullptr, FILE_BEGIN) || !SetEndOfFile(handleOf(file))))
    return fail(err, "truncate", name);
  if (toStart) at.QuadPart = 0;
  if (!SetFilePointerEx(handleOf(file), at, nullptr, FILE_BEGIN)) return fail(err, "seek", name);
  return true;
}

bool setPermissionBits(FileHandle, unsigned, const std::string&, std::string*) {
  return true;
}

bool syncFile(FileHandle file, const std::string& name, std::string* err) {
  if (!FlushFileBuffers(handleOf(file))) return fail(err, "sync", name);
  return true;
}

bool replaceFile(const std::string& from, const std::string& to, std::string* err) {
  // A destination that another process holds open without sharing deletion
  // (a web server reading the manifest) can't be replaced until it lets go:
  // try again for a while before giving up. Such a holder makes the rename
  // fail with "access denied" too; a directory there never lets go.
  const std::wstring source = winPath(from), dest = winPath(to);
  auto move = [&] {
    return MoveFileExW(source.c_str(), dest.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  };
  auto busy = [&dest](DWORD code) {
    const DWORD attributes = GetFileAttributesW(dest.c_str());
    const bool isDir =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return (code == ERROR_ACCESS_DENIED || isBusy(code)) && !isDir;
  };
  const bool moved = patiently(
      [&] {
        if (move()) return true;
        // Windows replaces no read-only file: one is replaced as on POSIX hosts.
        const DWORD code = GetLastError();
        if (code == ERROR_ACCESS_DENIED && clearReadOnly(dest)) return move();
        SetLastError(code);
        return false;
      },
      busy);
  return moved || fail(err, "rename", to);
}

bool copyOwner(const std::string&, FileHandle, const std::string&, std::string*) {
  return true;
}

bool replaceInUse(const std::string& from, const std::string& to, std::string* err) {
  const std::wstring source = winPath(from), dest = winPath(to);
  if (MoveFileExW(source.c_str(), dest.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  const DWORD code = GetLastError();
  if (code != ERROR_ACCESS_DENIED && !isBusy(code)) return fail(err, "rename", to, code);
  // A running program's file can't be replaced or removed, but it can be
  // renamed: aside under a temporary's name, which the sweep of stale
  // temporaries removes once the program has ended.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<uint8_t, kTempRandomChars> random{};
    randomBytes(random);
    const std::string aside = joinPath({parentPath(to), updateScratchName(random)});
    if (!MoveFileExW(dest.c_str(), winPath(aside).c_str(), MOVEFILE_WRITE_THROUGH)) {
      if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS) continue;
      return fail(err, "rename", to, code);
    }
    if (!MoveFileExW(source.c_str(), dest.c_str(), MOVEFILE_WRITE_THROUGH)) {
      const DWORD why = GetLastError();
      MoveFileExW(winPath(aside).c_str(), dest.c_str(), MOVEFILE_WRITE_THROUGH);
      return fail(err, "rename", to, why);
    }
    removeIfUnheld(aside);
    return true;
  }
  return fail(err, "rename", to, code);
}

// --- Private directories -------------------------------------------------------

// On Windows the directory is reached by its path: it inherits its parent's
// access rights, and a handle kept open without shared deletion holds it.

PrivateDirectory::~PrivateDirectory() {
  if (handle_ == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  RemoveDirectoryW(winPath(path_).c_str());
}

Held PrivateDirectory::create(const std::string& path, std::string* err) {
  if (!CreateDirectoryW(winPath(path).c_str(), nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return Held::kNameTaken;
    fail(err, "create", path, code);
    return Held::kFailed;
  }
  HANDLE h = CreateFileW(winPath(path).c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_SHARING_VIOLATION) return Held::kNameTaken;
    fail(err, "open", path, code);
    return Held::kFailed;
  }
  path_ = path;
  handle_ = reinterpret_cast<intptr_t>(h);
  return Held::kHeld;
}

Held PrivateDirectory::createFile(const std::string& name, FileHandle* file, std::string* err) {
  const std::string path = joinPath({path_, name});
  return createHeld(path, file, path, err);
}

bool PrivateDirectory::linkIn(const std::string& existing, const std::string& name,
                              std::string* err) {
  if (!CreateHardLinkW(winPath(joinPath({path_, name})).c_str(), winPath(existing).c_str(),
                       nullptr))
    return fail(err, "link", existing);
  return true;
}

void PrivateDirectory::removeFile(const std::string& name) {
  removeFilePatiently(joinPath({path_, name}));
}

bool PrivateDirectory::moveOut(const std::string& name, const std::string& dest, std::string* err) {
  return replaceInUse(joinPath({path_, name}), dest, err);
}

bool removePrivateDirectoryIfUnheld(const std::string& path) {
  {
    // Opened for deletion, which fails while a live run holds it.
    Handle h(CreateFileW(winPath(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
    if (!h.valid()) return false;
  }
  std::vector<DirEntry> inside;
  std::string err;
  if (readDirectory(path, &inside, &err))
    for (const DirEntry& e : inside)
      if (!e.isDir) removeIfUnheld(joinPath({path, e.name}));
  return RemoveDirectoryW(winPath(path).c_str()) != 0;
}

// --- Locks -----------------------------------------------------------------------

DirectoryLock::~DirectoryLock() {
  if (handle_ == -1) return;
  ReleaseMutex(reinterpret_cast<HANDLE>(handle_));
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Directories can't be locked on Windows, so the lock is a named mutex whose
// name comes from the directory's final path: it serialises the runs on one
// machine, and Windows releases it however the owner ends.
DirectoryLock::Result DirectoryLock::lock(const std::string& dir,
                                          void (*waiting)(const std::string& dir),
                                          std::string* err) {
  // The directory's final path names it whatever path leads there; where
  // the host can't tell it (as some do for long paths), its full path does.
  std::wstring final;
  {
    Handle d(openForAttributes(dir));
    if (!d.valid()) {
      const DWORD code = GetLastError();
      fail(err, "open", dir, code);
      return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY
                 ? Result::kNoDirectory
                 : Result::kFailed;
    }
    final.resize(32768);
    const DWORD n = GetFinalPathNameByHandleW(d.h, final.data(), static_cast<DWORD>(final.size()),
                                              FILE_NAME_NORMALIZED);
    final.resize(n > 0 && n < final.size() ? n : 0);
  }
  if (final.empty()) {
    final.resize(32768);
    const DWORD n = GetFullPathNameW(winPath(dir).c_str(), static_cast<DWORD>(final.size()),
                                     final.data(), nullptr);
    if (n == 0 || n >= final.size()) {
      fail(err, "lock", dir);
      return Result::kFailed;
    }
    final.resize(n);
  }
  CharLowerBuffW(final.data(), static_cast<DWORD>(final.size()));
  wchar_t hash[17];
  std::swprintf(hash, std::size(hash), L"%016llx", static_cast<unsigned long long>(hashOf(final)));
  const std::wstring name = std::wstring(L"quorvane-") + hash;
  // The global namespace reaches every session; a process without the right
  // to create there still serialises with the runs of its own session.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"Global\\" + name).c_str());
  if (mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED)
    mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
  if (mutex == nullptr) {
    fail(err, "lock", dir);
    return Result::kFailed;
  }
  DWORD result = WaitForSingleObject(mutex, 0);
  if (result == WAIT_TIMEOUT) {
    if (waiting != nullptr) waiting(dir);
    result = WaitForSingleObject(mutex, INFINITE);
  }
  // An owner that ended without releasing it leaves it abandoned: ours now.
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
    const DWORD code = GetLastError();
    CloseHandle(mutex);
    fail(err, "lock", dir, code);
    return Result::kFailed;
  }
  handle_ = reinterpret_cast<intptr_t>(mutex);
  return Result::kLocked;
}

FileLock::~FileLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

FileLock::Result FileLock::tryLock(const std::string& path, std::string* err) {
  if (handle_ != -1) return Result::kLocked;
  HANDLE h =
      CreateFileW(winPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    fail(err, "open", path);
    return Result::kFailed;
  }
  OVERLAPPED whole{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole)) {
    const DWORD code = GetLastError();
    const bool busy = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
    if (!busy) fail(err, "lock", path, code);
    CloseHandle(h);
    return busy ? Result::kBusy : Result::kFailed;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  return Result::kLocked;
}

}  // namespace quorvane
