// x86-64 and AArch64 ELF files made for the tests of references and of the
// patches that carry them: functions that call each other and load data,
// relinked as a linker would where some of them grew.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "byte_order.h"

namespace quorvane::testkit {

// Where a file made below puts its functions (from 0x1000, each of 64
// bytes and `extra(f)` more), its data (8 bytes for each function, after
// the code), its section names and its section headers.
struct ElfLayout {
  std::vector<size_t> start;
  size_t textEnd = 0, data = 0, dataSize = 0, names = 0, headers = 0;
};
template <typename Extra>
ElfLayout layOut(int functions, const Extra& extra) {
  ElfLayout l;
  size_t at = 0x1000;
  for (int f = 0; f < functions; ++f) {
    l.start.push_back(at);
    at += 64 + extra(f);
  }
  l.textEnd = at;
  l.data = (l.textEnd + 15) / 16 * 16;
  l.dataSize = 8 * static_cast<size_t>(functions);
  l.names = l.data + l.dataSize;
  l.headers = (l.names + 32 + 7) / 8 * 8;
  return l;
}

// Section `i`'s header, of the table at `headers` in `f`.
inline void putSection(std::vector<uint8_t>& f, uint64_t headers, int i, uint32_t name,
                       uint32_t type, uint64_t flags, uint64_t addr, uint64_t offset,
                       uint64_t size) {
  uint8_t* h = f.data() + headers + 64 * static_cast<uint64_t>(i);
  storeLe32(h, name);
  storeLe32(h + 4, type);
  storeLe64(h + 8, flags);
  storeLe64(h + 16, addr);
  storeLe64(h + 24, offset);
  storeLe64(h + 32, size);
}

// The ELF header of a file of `machine` made below, its section headers
// at `headers`: .text from 0x1000 to `textEnd`, .data of `dataSize` bytes
// at `data` (and the address `dataAddr`), the names at `names`.
inline void putElfHeaders(std::vector<uint8_t>& f, uint8_t machine, size_t textEnd, size_t data,
                          uint64_t dataAddr, size_t dataSize, size_t names, size_t headers) {
  const char text[] = "\0.text\0.data\0.shstrtab";
  std::copy(std::begin(text), std::end(text), f.begin() + static_cast<ptrdiff_t>(names));
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::copy(std::begin(ident), std::end(ident), f.begin());
  f[18] = machine;
  storeLe64(f.data() + 40, headers);
  f[58] = 64, f[60] = 4, f[62] = 3;
  putSection(f, headers, 1, 1, 1, 0x6, 0x1000, 0x1000, textEnd - 0x1000);
  putSection(f, headers, 2, 7, 1, 0x3, dataAddr, data, dataSize);
  putSection(f, headers, 3, 13, 3, 0, names, names, sizeof text);
}

// An x86-64 ELF file of `functions` functions laid out one after another
// from 0x1000 (addresses equal to offsets), each calling three others
// spread over the file and loading a word of the data after the code by a
// RIP-relative operand; with `grown`, one function in a hundred has a few
// bytes more. Relinked as a linker would: every call and operand names its
// target's new place.
inline std::vector<uint8_t> linkedElf(int functions, bool grown) {
  const auto extraOf = [grown](int f) { return grown && f % 100 == 37 ? size_t(f % 23 + 1) : 0; };
  const ElfLayout layout = layOut(functions, extraOf);
  const std::vector<size_t>& start = layout.start;
  const size_t textEnd = layout.textEnd, data = layout.data, dataSize = layout.dataSize;
  const size_t names = layout.names, headers = layout.headers;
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
  putElfHeaders(f, 62, textEnd, data, data, dataSize, names, headers);
  return f;
}

// An AArch64 ELF file of `functions` functions from 0x1000 (addresses equal
// to offsets), each calling three others spread over the file, loading a
// word of the data after the code and taking the address of another (ADRP
// with LDR, ADRP with ADD), then doing work of its own; the data's addresses
// are its offsets plus 0x10000, as a linker places a segment. With `grown`,
// one function in a hundred has a few instructions more, and the data
// moves with them, across page boundaries. Relinked as a linker would.
inline std::vector<uint8_t> linkedAArch64Elf(int functions, bool grown) {
  const auto extraOf = [grown](int f) {
    return grown && f % 100 == 37 ? size_t(f % 23 + 1) * 4 : 0;
  };
  const ElfLayout layout = layOut(functions, extraOf);
  const std::vector<size_t>& start = layout.start;
  const size_t textEnd = layout.textEnd, data = layout.data, dataSize = layout.dataSize;
  const uint64_t dataAddr = data + 0x10000;
  const size_t names = layout.names, headers = layout.headers;
  std::vector<uint8_t> f(headers + 4 * 64, 0);
  const auto page = [](uint64_t addr) { return addr & ~uint64_t{0xfff}; };
  const auto adrp = [&](size_t site, unsigned reg, uint64_t addr) {
    const uint64_t pages = (page(addr) - page(site)) >> 12;
    return static_cast<uint32_t>(0x90000000 | (pages & 3) << 29 | (pages >> 2 & 0x7ffff) << 5 |
                                 reg);
  };
  for (int k = 0; k < functions; ++k) {
    const size_t s = start[k];
    const auto put = [&](size_t word, uint32_t w) { storeLe32(f.data() + s + 4 * word, w); };
    for (int c = 0; c < 3; ++c) {
      const size_t callee = start[static_cast<size_t>(k * 7919 + c * 104729) % functions];
      put(c, 0x94000000 | static_cast<uint32_t>((callee - (s + 4 * c)) / 4 & 0x3ffffff));
    }
    const uint64_t loaded = dataAddr + 8 * ((k * 131) % functions),
                   taken = dataAddr + 8 * ((k * 17 + 5) % functions);
    put(3, adrp(s + 12, 1, loaded));  // ldr x2, [x1, #:lo12:loaded]
    put(4, static_cast<uint32_t>(0xf9400000 | (loaded & 0xfff) / 8 << 10 | 1 << 5 | 2));
    put(5, adrp(s + 20, 3, taken));  // add x3, x3, #:lo12:taken
    put(6, static_cast<uint32_t>(0x91000000 | (taken & 0xfff) << 10 | 3 << 5 | 3));
    // The function's own work (adds of shifted registers into x4-x19),
    // unlike any other's; the grown ones have more.
    uint32_t work = static_cast<uint32_t>(k) * 2654435761u + 1;
    const size_t words = 16 + extraOf(k) / 4;
    for (size_t w = 7; w + 1 < words; ++w) {
      work = work * 1103515245u + 12345u;
      put(w, 0x8b000000 | (work >> 8 & 0x001ffbe0) | (4 + (work >> 28)));
    }
    put(words - 1, 0xd65f03c0);  // ret
  }
  for (int k = 0; k < functions; ++k) storeLe64(f.data() + data + 8 * k, 0x1122334455667700u + k);
  putElfHeaders(f, 183, textEnd, data, dataAddr, dataSize, names, headers);
  return f;
}

}  // namespace quorvane::testkit
