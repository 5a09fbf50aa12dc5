// A stand-in for a full disk where no small file system can be mounted:
// loaded with LD_PRELOAD, it lets write() put QUORVANE_DISK_BYTES bytes into
// the tool's temporary files (names ending in ".tmp") in all, then fails every
// further write to them with ENOSPC, as a full file system would.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);

bool isTemporary(int fd) {
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 4) return false;
  path[n] = '\0';
  return std::strcmp(path + n - 4, ".tmp") == 0;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static const WriteFn realWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  static size_t left = [] {
    const char* bytes = std::getenv("QUORVANE_DISK_BYTES");
    return bytes ? std::strtoull(bytes, nullptr, 10) : SIZE_MAX;
  }();
  if (count == 0 || !isTemporary(fd)) return realWrite(fd, buf, count);
  if (left == 0) {
    errno = ENOSPC;
    return -1;
  }
  const size_t n = count < left ? count : left;
  const ssize_t written = realWrite(fd, buf, n);
  if (written > 0) left -= static_cast<size_t>(written);
  return written;
}
