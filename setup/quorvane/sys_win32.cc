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

// `path` for the wide calls. A path near or over MAX_PATH is made absolute
// and given the "\\?\" (or "\\?\UNC\") prefix.
std::wstring winPath(std::string_view path) {
  std::wstring w = wide(path);
  if (w.size() < 240 || w.starts_with(L"\\\\?\\")) return w;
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
  // Closes now and reports the result.
  bool close() {
    const bool ok = CloseHandle(h) != 0;
    h = INVALID_HANDLE_VALUE;
    return ok;
  }
};

// Opens `path` with no access right, for its attributes, following links.
HANDLE openForAttributes(std::string_view path) {
  return CreateFileW(winPath(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool writeAll(HANDLE h, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(data.size(), DWORD{1} << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), piece, &written, nullptr)) return false;
    data = data.subspan(written);
  }
  return true;
}

int64_t toNs(FILETIME t) {
  return static_cast<int64_t>((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) * 100;
}

// The temporaries that an interruption removes, guarded by tempMutex. A
// console control handler runs on a thread of its own: it takes the mutex and
// keeps it until the process has ended, so no temporary is created or renamed
// while it removes them. A temporary is opened with FILE_SHARE_DELETE, so it
// can be removed while it is still being written.
struct TempSlot {
  bool used = false;
  bool ready = false;  // created by this process
  std::wstring path;
};
std::mutex tempMutex;
TempSlot tempSlots[4];

int claimTempSlot(const std::string& path) {
  for (int i = 0; i < static_cast<int>(std::size(tempSlots)); ++i) {
    if (tempSlots[i].used) continue;
    tempSlots[i] = {true, false, winPath(path)};
    return i;
  }
  return -1;
}

void releaseTempSlot(int slot) {
  if (slot >= 0) tempSlots[slot] = {};
}

BOOL WINAPI removeTempsAndEnd(DWORD event) {
  // Each ends the process as the POSIX signal that means the same would.
  const int sig = event == CTRL_C_EVENT ? 2 : event == CTRL_BREAK_EVENT ? 15 : 1;
  tempMutex.lock();
  for (const TempSlot& slot : tempSlots)
    if (slot.ready) DeleteFileW(slot.path.c_str());
  std::fflush(stdout);
  ExitProcess(static_cast<UINT>(exitStatusForSignal(sig)));
}

std::array<uint8_t, kTempRandomChars> randomBytes() {
  std::array<uint8_t, kTempRandomChars> random;
  if (BCryptGenRandom(nullptr, random.data(), random.size(), BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
      0) {
    // No system randomness: the clock and the process id still make a clash
    // unlikely, and the exclusive create settles one that happens.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    uint64_t x = static_cast<uint64_t>(now.QuadPart) ^ (uint64_t{GetCurrentProcessId()} << 32);
    for (uint8_t& b : random) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<uint8_t>(x >> 56);
    }
  }
  return random;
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

}  // namespace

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
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

InputFile::~InputFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool InputFile::open(const std::string& path, std::string* err) {
  path_ = path;
  HANDLE h = CreateFileW(winPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(err, "open", path);
  handle_ = reinterpret_cast<intptr_t>(h);
  regular_ = GetFileType(h) == FILE_TYPE_DISK;
  delivered_ = 0;
  if (regular_) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return fail(err, "stat", path);
    size_ = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    modifiedNs_ = toNs(info.ftLastWriteTime);
  }
  return true;
}

bool InputFile::checkUnchanged(std::string* err) {
  if (!regular_) return true;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &info))
    return fail(err, "stat", path_);
  const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size == size_ && toNs(info.ftLastWriteTime) == modifiedNs_ && delivered_ == size_)
    return true;
  *err = "read " + path_ + ": file changed as we read it";
  return false;
}

bool InputFile::read(std::span<uint8_t> buf, size_t* got, std::string* err) {
  size_t used = 0;
  while (used < buf.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(buf.size() - used, DWORD{1} << 30));
    DWORD n = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf.data() + used, piece, &n, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;  // the writer is done
      return fail(err, "read", path_, code);
    }
    if (n == 0) break;
    used += n;
  }
  *got = used;
  delivered_ += used;
  return true;
}

void FreeMemory::operator()(uint8_t* p) const {
  _aligned_free(p);
}

PageBuffer allocatePages(size_t size) {
  return PageBuffer(static_cast<uint8_t*>(_aligned_malloc(size, 4096)));
}

bool statPath(const std::string& path, bool* isDir, std::string* err) {
  Handle h(openForAttributes(path));
  BY_HANDLE_FILE_INFORMATION info;
  if (!h.valid() || !GetFileInformationByHandle(h.h, &info)) return fail(err, "stat", path);
  *isDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

bool listDirectory(const std::string& path, std::vector<DirEntry>* entries, std::string* err) {
  entries->clear();
  // An empty path names no directory (the pattern would list the drive's root).
  if (path.empty()) return fail(err, "open", path, ERROR_PATH_NOT_FOUND);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(winPath(path + "\\*").c_str(), FindExInfoBasic, &data,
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
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

bool makeDirectory(const std::string& path, std::string* err) {
  if (!CreateDirectoryW(winPath(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return fail(err, "mkdir", path);
  return true;
}

bool makeDirectoryAll(const std::string& path, std::string* err) {
  bool isDir = false;
  if (statPath(path, &isDir, err)) {
    if (isDir) return true;
    return fail(err, "mkdir", path, ERROR_DIRECTORY);
  }
  const std::string parent = parentPath(path);
  if (parent != path && parent != "." && !makeDirectoryAll(parent, err)) return false;
  if (!CreateDirectoryW(winPath(path).c_str(), nullptr)) {
    // Someone else may have made it in the meantime.
    const DWORD code = GetLastError();
    if (statPath(path, &isDir, err) && isDir) return true;
    return fail(err, "mkdir", path, code);
  }
  return true;
}

bool canOpen(const std::string& path, std::string* err) {
  Handle h(CreateFileW(winPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(err, "open", path);
  return true;
}

DirectoryLock::~DirectoryLock() {
  if (handle_ == -1) return;
  ReleaseMutex(reinterpret_cast<HANDLE>(handle_));
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Directories can't be locked on Windows, so the lock is a named mutex whose
// name comes from the directory's final path: it serialises the runs on one
// machine, and Windows releases it however the owner ends.
bool DirectoryLock::lock(const std::string& dir, void (*waiting)(const std::string& dir),
                         std::string* err) {
  std::wstring final(32768, L'\0');
  {
    Handle d(openForAttributes(dir));
    if (!d.valid()) return fail(err, "open", dir);
    const DWORD n = GetFinalPathNameByHandleW(d.h, final.data(), static_cast<DWORD>(final.size()),
                                              FILE_NAME_NORMALIZED);
    if (n == 0 || n >= final.size()) return fail(err, "lock", dir);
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
  if (mutex == nullptr) return fail(err, "lock", dir);
  DWORD result = WaitForSingleObject(mutex, 0);
  if (result == WAIT_TIMEOUT) {
    if (waiting != nullptr) waiting(dir);
    result = WaitForSingleObject(mutex, INFINITE);
  }
  // An owner that ended without releasing it leaves it abandoned: ours now.
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
    const DWORD code = GetLastError();
    CloseHandle(mutex);
    return fail(err, "lock", dir, code);
  }
  handle_ = reinterpret_cast<intptr_t>(mutex);
  return true;
}

void removeFile(const std::string& path) {
  DeleteFileW(winPath(path).c_str());
}

void installSignalCleanup() {
  SetConsoleCtrlHandler(removeTempsAndEnd, TRUE);
}

unsigned processorCount() {
  return std::max<DWORD>(1, GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

std::thread startHelperThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

void PendingFile::discard() {
  std::lock_guard lock(tempMutex);
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  if (!temp_.empty()) DeleteFileW(winPath(temp_).c_str());
  forgetTemp();
}

// The caller holds tempMutex.
void PendingFile::forgetTemp() {
  temp_.clear();
  releaseTempSlot(slot_);
  slot_ = -1;
}

bool PendingFile::create(const std::string& dest, const std::string& tempDir, std::string* err) {
  discard();
  dest_ = dest;
  written_ = 0;
  // A name that exists belongs to someone else: draw another.
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD code = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    std::string temp = joinPath({tempDir, temporaryName(randomBytes())});
    std::lock_guard lock(tempMutex);
    slot_ = claimTempSlot(temp);
    h = CreateFileW(winPath(temp).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      temp_ = std::move(temp);
      if (slot_ >= 0) tempSlots[slot_].ready = true;
    } else {
      code = GetLastError();
      forgetTemp();  // nothing was created
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (h == INVALID_HANDLE_VALUE) return fail(err, "open", dest, code);
  handle_ = reinterpret_cast<intptr_t>(h);
  return true;
}

bool PendingFile::append(std::span<const uint8_t> data, std::string* err) {
  if (!writeAll(reinterpret_cast<HANDLE>(handle_), data)) return fail(err, "write", dest_);
  written_ += data.size();
  return true;
}

bool PendingFile::finish(std::string* err) {
  Handle out(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  if (!FlushFileBuffers(out.h)) return fail(err, "sync", dest_);
  if (!out.close()) return fail(err, "close", dest_);
  return true;
}

bool PendingFile::commit(std::string* err) {
  // A destination that another process holds open without sharing deletion
  // (a web server reading the manifest) can't be replaced until it lets go:
  // try again for a while before giving up.
  constexpr ULONGLONG kPatienceMs = 10000;
  const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
  const std::wstring from = winPath(temp_), to = winPath(dest_);
  for (;;) {
    DWORD code;
    {
      std::lock_guard lock(tempMutex);
      if (MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        forgetTemp();
        return true;
      }
      code = GetLastError();
    }
    const DWORD attributes = GetFileAttributesW(to.c_str());
    const bool isDir =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool busy = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
                      code == ERROR_LOCK_VIOLATION;
    if (!busy || isDir || GetTickCount64() >= deadline) return fail(err, "rename", dest_, code);
    Sleep(50);
  }
}

}  // namespace quorvane
