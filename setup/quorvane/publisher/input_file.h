// An input file, read from start to end in large pieces, that tells at the
// end whether it was written to while it was read. Works for pipes and other
// inputs that are not regular files too: those are read as they come.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sys.h"

namespace quorvane {

class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  bool open(const std::string& path, std::string* err, InputKind kind = InputKind::kAny);
  // Reads until `buf` is full or the input ends, and sets `got`.
  bool read(std::span<uint8_t> buf, size_t* got, std::string* err);
  // Once the input has ended: fails when a regular file's size or
  // modification time is not what it was at open(), or when what was read is
  // not its whole size, that is when the file was written to while it was read.
  bool checkUnchanged(std::string* err);
  // Lets go of the input once it is read: its descriptor is not held while
  // the publish renames its files.
  void close();
  // A regular file's size at open(); 0 for inputs that have none.
  uint64_t size() const { return atOpen_.size; }

 private:
  FileHandle file_ = kNoFile;
  std::string path_;
  FileState atOpen_;
  uint64_t delivered_ = 0;  // bytes read so far
};

}  // namespace quorvane
