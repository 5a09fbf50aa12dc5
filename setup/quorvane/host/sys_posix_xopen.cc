// The calls of POSIX.1-2008 that glibc declares only where X/Open's names
// are asked for, for every POSIX host (the plain POSIX build asks for
// POSIX's names alone).
#ifndef _XOPEN_SOURCE
#define _XOPEN_SOURCE 700
#endif
#include <cstdlib>

#include "sys_posix.h"

namespace quorvane::posix {

bool canonicalPath(const std::string& path, std::string* out) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  *out = real;
  std::free(real);
  return true;
}

}  // namespace quorvane::posix
