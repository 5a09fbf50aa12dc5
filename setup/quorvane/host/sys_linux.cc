// The POSIX host's own calls on Linux.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sys_posix.h"

namespace quorvane::posix {

bool ownExecutable(std::string* path) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink() cuts a long path without saying so and adds no terminator, so a result that fills
  // all 4096 bytes counts as failure; 4095 is the longest accepted.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return false;
  buf.resize(static_cast<size_t>(n));
  // A program whose file was replaced (by its own update) is told as
  // "<path> (deleted)": the path names the file that replaced it.
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st;
  // The suffix goes only when nothing bears the full name and something bears the shorter one, so
  // a program really named "x (deleted)" keeps its name.
  if (buf.ends_with(kDeleted) && ::lstat(buf.c_str(), &st) != 0 &&
      ::stat(buf.substr(0, buf.size() - kDeleted.size()).c_str(), &st) == 0)
    buf.resize(buf.size() - kDeleted.size());
  *path = std::move(buf);
  return true;
}

unsigned usableProcessors() {
  cpu_set_t set;
  // 0 on failure makes processorCount() fall back to sysconf().
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;
}

bool fillRandom(std::span<uint8_t> out) {
  // A short count is a failure too: the tail of `out` would be left unfilled.
  return ::getrandom(out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
}

// Not dumpable: no core dump, and /proc/PID/environ, mem and the like are
// the superuser's alone.
void forbidInspection() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void adviseSequential(int fd) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void adviseHugePages(void* p, size_t size) {
  ::madvise(p, size, MADV_HUGEPAGE);
}

void* mapPages(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // MAP_FAILED is not null, but callers of allocateReleased() test for null.
  return p == MAP_FAILED ? nullptr : p;
}

void unmapPages(void* p, size_t size) {
  ::munmap(p, size);
}

// The range stays mapped and reads as zeros afterwards; `p` must be page-aligned, which
// shrinkPages() ensures by rounding inwards.
void discardPages(void* p, size_t size) {
  ::madvise(p, size, MADV_DONTNEED);
}

// Starts the writing only: durability still takes syncFile().
void startWriteback(int fd, uint64_t offset, uint64_t size) {
  ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size),
                    SYNC_FILE_RANGE_WRITE);
}

Beneath resolveBeneath(const char* root, const char* rel) {
#ifdef SYS_openat2
  const int dir = ::open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Beneath::kUnknown;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, rel, &how, sizeof how);
  // Saved first, since close() may overwrite it.
  const int openErrno = errno;
  ::close(dir);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return Beneath::kBeneath;
  }
  // EXDEV also comes from an absolute link that lands inside, so resolvesOutside() still walks the
  // directories; other errors, such as ENOSYS on an older kernel, decide nothing.
  return openErrno == EXDEV ? Beneath::kNotBeneath : Beneath::kUnknown;
#else
  (void)root;
  (void)rel;
  return Beneath::kUnknown;
#endif
}

}  // namespace quorvane::posix
