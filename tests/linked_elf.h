// An x86-64 ELF file made for the tests of references and of the patches
// that carry them: functions that call each other and load data, relinked
// as a linker would where some of them grew.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "byte_order.h"

namespace quorvane::testkit {

// An x86-64 ELF file of `functions` functions laid out one after another
// from 0x1000 (addresses equal to offsets), each calling three others
// spread over the file and loading a word of the data after the code by a
// RIP-relative operand; with `grown`, one function in a hundred has a few
// bytes more. Relinked as a linker would: every call and operand names its
// target's new place.
inline std::vector<uint8_t> linkedElf(int functions, bool grown) {
  const auto extraOf = [grown](int f) { return grown && f % 100 == 37 ? size_t(f % 23 + 1) : 0; };
  std::vector<size_t> start;
  size_t at = 0x1000;
  for (int f = 0; f < functions; ++f) {
    start.push_back(at);
    at += 64 + extraOf(f);
  }
  const size_t textEnd = at, data = (textEnd + 15) / 16 * 16, dataSize = 8 * functions;
  const size_t names = data + dataSize, headers = (names + 32 + 7) / 8 * 8;
  std::vector<uint8_t> f(headers + 4 * 64, 0);
  for (int k = 0; k < functions; ++k) {
    uint8_t* p = f.data() + start[k];
    std::fill(p, p + 64 + extraOf(k), uint8_t{0x90});
    for (int c = 0; c < 3; ++c) {
      const size_t site = start[k] + 5 * c;
      const size_t callee = start[static_cast<size_t>(k * 7919 + c * 104729) % functions];
      p[5 * c] = 0xe8;
      storeLe32(p + 5 * c + 1, static_cast<uint32_t>(callee - (site + 5)));
    }
    const size_t lea = start[k] + 15;  // mov rax, [rip + a word]
    p[15] = 0x48, p[16] = 0x8b, p[17] = 0x05;
    storeLe32(p + 18, static_cast<uint32_t>(data + 8 * ((k * 131) % functions) - (lea + 7)));
    // The function's own work, unlike any other's; the grown ones have more.
    uint32_t work = static_cast<uint32_t>(k) * 2654435761u + 1;
    for (size_t b = 22; b < 63 + extraOf(k); ++b) {
      work = work * 1103515245u + 12345u;
      p[b] = static_cast<uint8_t>(work >> 24);
    }
    p[63 + extraOf(k)] = 0xc3;
  }
  for (int k = 0; k < functions; ++k) storeLe64(f.data() + data + 8 * k, 0x1122334455667700u + k);
  const char text[] = "\0.text\0.data\0.shstrtab";
  std::copy(std::begin(text), std::end(text), f.begin() + static_cast<ptrdiff_t>(names));
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::copy(std::begin(ident), std::end(ident), f.begin());
  f[18] = 62;
  storeLe64(f.data() + 40, headers);
  f[58] = 64, f[60] = 4, f[62] = 3;
  const auto section = [&](int i, uint32_t name, uint32_t type, uint64_t flags, uint64_t addr,
                           uint64_t size) {
    uint8_t* h = f.data() + headers + 64 * i;
    storeLe32(h, name);
    storeLe32(h + 4, type);
    storeLe64(h + 8, flags);
    storeLe64(h + 16, addr);
    storeLe64(h + 24, addr);
    storeLe64(h + 32, size);
  };
  section(1, 1, 1, 0x6, 0x1000, textEnd - 0x1000);
  section(2, 7, 1, 0x3, data, dataSize);
  section(3, 13, 3, 0, names, sizeof text);
  return f;
}

}  // namespace quorvane::testkit
