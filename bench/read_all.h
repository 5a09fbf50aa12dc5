// A benchmark program's input file, read whole.
#pragma once

#include <cstdint>
#include <fstream>
#include <vector>

// Opens the file at its end, so the position there gives the size, then rewinds to fill a buffer
// allocated once.
inline std::vector<uint8_t> readAll(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0).read(reinterpret_cast<char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
  return bytes;
}
