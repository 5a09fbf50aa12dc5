// Owners of the host's page memory (sys.h): freed when dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sys.h"

namespace quorvane {

// From allocatePages().
struct FreePages {
  void operator()(uint8_t* p) const { freePages(p); }
};
using PageBuffer = std::unique_ptr<uint8_t[], FreePages>;

// From allocateReleased(), of `size` bytes.
struct ReleasePages {
  size_t size = 0;
  void operator()(uint8_t* p) const { releasePages(p, size); }
};
using ReleasedBuffer = std::unique_ptr<uint8_t[], ReleasePages>;

inline ReleasedBuffer releasedBuffer(size_t size) {
  return ReleasedBuffer(allocateReleased(size), ReleasePages{size});
}

}  // namespace quorvane
