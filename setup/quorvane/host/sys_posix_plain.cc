// The POSIX host's own calls with plain POSIX, for hosts other than Linux:
// what only Linux has is left out, and the sync does all the writing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "sys_posix.h"

namespace quorvane::posix {

bool fillRandom(std::span<uint8_t> out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == out.size();
}

// Plain POSIX has no such request: the core dump limit is all there is.
void forbidInspection() {}

void adviseSequential(int fd) {
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)fd;
#endif
}

void adviseHugePages(void*, size_t) {}

// Plain POSIX maps no memory of its own: the allocator's, which may keep it.
void* mapPages(size_t size) {
  return std::malloc(size);
}

void unmapPages(void* p, size_t) {
  std::free(p);
}

void discardPages(void*, size_t) {}

void startWriteback(int, uint64_t, uint64_t) {}

unsigned usableProcessors() {
  return 0;
}

bool ownExecutable(std::string*) {
  return false;
}

Beneath resolveBeneath(const char*, const char*) {
  return Beneath::kUnknown;
}

}  // namespace quorvane::posix
