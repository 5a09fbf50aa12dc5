// The POSIX host's own calls on Linux.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>

#include "sys_posix.h"

namespace quorvane::posix {

// Wraps Linux calls: fillRandom() reports an error or a short read as false, while the other three
// are hints whose results are dropped.
bool fillRandom(std::span<uint8_t> out) {
  return ::getrandom(out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
}

// Length 0 means up to the file's end.
void adviseSequential(int fd) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void adviseHugePages(void* p, size_t size) {
  ::madvise(p, size, MADV_HUGEPAGE);
}

// Writes no file metadata, so durability still needs a sync.
void startWriteback(int fd, uint64_t offset, uint64_t size) {
  ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size),
                    SYNC_FILE_RANGE_WRITE);
}

}  // namespace quorvane::posix
