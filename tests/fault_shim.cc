// Faults that a test can't make with a real file system, loaded into the tool
// with LD_PRELOAD and chosen by environment variables:
//
// QUORVANE_DISK_BYTES=N: a full disk where no small file system can be
//   mounted. write() puts N bytes into the tool's temporary files (names
//   ending in ".tmp") in all, then fails every further write to them with
//   ENOSPC, as a full file system would.
// QUORVANE_FAIL_RENAME=SUFFIX: rename() or renameat() onto a path that ends
//   with SUFFIX fails with EIO (and likewise for the holds below).
// QUORVANE_HOLD_RENAME=SUFFIX:MARK: rename() onto a path that ends with
//   SUFFIX creates the file MARK and then waits, until MARK.go exists (then
//   renames) or the process is ended.
// QUORVANE_HOLD_AFTER_RENAME=SUFFIX:MARK: the same, once the rename is done.
// QUORVANE_FAIL_DIRECTORY_LOCK=ERRNO: flock() on a directory fails with
//   ERRNO, as on a file system that can't lock, or one that fails.
// QUORVANE_HOLD_READ=PATH: the second read() of the file PATH waits until
//   PATH.go exists, after creating PATH.held to say that it waits. So a test
//   can change an input at a known point of the run.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using ReadFn = ssize_t (*)(int, void*, size_t);
using RenameFn = int (*)(const char*, const char*);

// The path that descriptor `fd` is open on; "" when unknown.
std::string pathOf(int fd) {
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

bool isTemporary(int fd) {
  return pathOf(fd).ends_with(".tmp");
}

// Where the setting `name` (SUFFIX:MARK) names a suffix of `to`: creates
// MARK, then waits until MARK.go exists. A signal still ends the wait. Only
// the first such rename waits: the one an interruption makes to put a file
// back goes on.
void holdAt(const char* name, const char* to) {
  static bool held = false;
  const char* hold = std::getenv(name);
  const char* colon = hold != nullptr ? std::strchr(hold, ':') : nullptr;
  if (held || colon == nullptr || !std::string(to).ends_with(std::string(hold, colon))) return;
  held = true;
  const std::string go = std::string(colon + 1) + ".go";
  close(open(colon + 1, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  while (access(go.c_str(), F_OK) != 0) usleep(1000);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static const WriteFn realWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  static size_t left = [] {
    const char* bytes = std::getenv("QUORVANE_DISK_BYTES");
    return bytes ? std::strtoull(bytes, nullptr, 10) : SIZE_MAX;
  }();
  if (count == 0 || left == SIZE_MAX || !isTemporary(fd)) return realWrite(fd, buf, count);
  if (left == 0) {
    errno = ENOSPC;
    return -1;
  }
  const size_t n = count < left ? count : left;
  const ssize_t written = realWrite(fd, buf, n);
  if (written > 0) left -= static_cast<size_t>(written);
  return written;
}

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  static const ReadFn realRead = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
  static const char* const hold = std::getenv("QUORVANE_HOLD_READ");
  static int reads = 0;
  if (hold != nullptr && pathOf(fd) == hold && ++reads == 2) {
    const std::string held = std::string(hold) + ".held", go = std::string(hold) + ".go";
    close(open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    while (access(go.c_str(), F_OK) != 0) usleep(1000);
  }
  return realRead(fd, buf, count);
}

// Around a rename onto `to` by `renameNow`: fails it, or holds before or
// after it, as the settings say.
template <typename Rename>
int renameWithFaults(const char* to, const Rename& renameNow) {
  const char* suffix = std::getenv("QUORVANE_FAIL_RENAME");
  if (suffix != nullptr && std::string(to).ends_with(suffix)) {
    errno = EIO;
    return -1;
  }
  holdAt("QUORVANE_HOLD_RENAME", to);
  const int rc = renameNow();
  const int saved = errno;
  holdAt("QUORVANE_HOLD_AFTER_RENAME", to);
  errno = saved;
  return rc;
}

extern "C" int rename(const char* from, const char* to) {
  static const RenameFn realRename = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
  return renameWithFaults(to, [&] { return realRename(from, to); });
}

// The update renames out of a directory of its own, by its handle.
extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  using RenameAtFn = int (*)(int, const char*, int, const char*);
  static const RenameAtFn realRenameAt = reinterpret_cast<RenameAtFn>(dlsym(RTLD_NEXT, "renameat"));
  return renameWithFaults(to, [&] { return realRenameAt(fromDir, from, toDir, to); });
}

extern "C" int flock(int fd, int operation) {
  using FlockFn = int (*)(int, int);
  static const FlockFn realFlock = reinterpret_cast<FlockFn>(dlsym(RTLD_NEXT, "flock"));
  const char* fail = std::getenv("QUORVANE_FAIL_DIRECTORY_LOCK");
  struct stat st;
  if (fail != nullptr && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = std::atoi(fail);
    return -1;
  }
  return realFlock(fd, operation);
}
