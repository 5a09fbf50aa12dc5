// Inside the POSIX host: the calls that a POSIX host makes in its own way.
// sys_linux.cc makes them with what only Linux has; sys_posix_plain.cc with
// plain POSIX, for every other POSIX host. The build takes one of the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvane::posix {

// Fills `out` from the kernel's randomness; false when there is none.
bool fillRandom(std::span<uint8_t> out);

// No other process of the user may attach to this one or read its memory,
// where the kernel can be asked so.
void forbidInspection();

// The file at `fd` will be read from start to end once.
void adviseSequential(int fd);

// Asks the kernel to back [p, p + size) with huge pages where it can.
void adviseHugePages(void* p, size_t size);

// `size` bytes of fresh pages of their own, given back whole by
// unmapPages(); null when out of memory.
void* mapPages(size_t size);
void unmapPages(void* p, size_t size);

// Gives the memory of the whole pages in [p, p + size) back to the kernel;
// they read as zeros if touched again.
void discardPages(void* p, size_t size);

// Starts writing `size` bytes at `offset` of `fd` to the disk.
void startWriteback(int fd, uint64_t offset, uint64_t size);

// Whether `rel` resolves beneath the directory `root` by the kernel's own
// resolution, which refuses every step out (a "..", an absolute link):
// kBeneath, kNotBeneath (a step led out, or was absolute), or kUnknown
// where the kernel can't tell.
enum class Beneath { kBeneath, kNotBeneath, kUnknown };
Beneath resolveBeneath(const char* root, const char* rel);

// The processors this process may run on, as its affinity mask counts them
// (taskset, a container's cpuset); 0 where the kernel keeps no such mask.
unsigned usableProcessors();

// The path of this process's executable, where the kernel tells it.
bool ownExecutable(std::string* path);

// The absolute path, without links, "." or "..", of what `path` names
// (realpath()); false, with errno, where it can't be found.
bool canonicalPath(const std::string& path, std::string* out);

}  // namespace quorvane::posix
