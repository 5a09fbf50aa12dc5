// An image's content, inflated whole into memory: what a patch starts from,
// when it is made and when it is checked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {

// Bytes that are not zeroed when the vector grows: a large buffer's pages
// are the system's only once they are written.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// An image's content: memory grows with what inflating really makes, never
// with what the image's trailer claims.
using ImageContent = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// Reads the image at `path` and inflates it into `content`. False, with
// `err`, when it can't be read, its content would be larger than
// `maxContentBytes` (then `tooLarge` is set, where given), or it is no whole
// gzip member.
bool readImageContent(const std::string& path, uint64_t maxContentBytes, ImageContent* content,
                      std::string* err, bool* tooLarge = nullptr);

}  // namespace quorvane
