/*
 * Reads a file in order and can tell afterwards whether it changed meanwhile. open() notes its
 * state, read() counts the bytes delivered, and checkUnchanged() compares both with the state now.
 */
#include "input_file.h"

namespace quorvane {

InputFile::~InputFile() {
  if (file_ != kNoFile) closeFile(file_);
}

bool InputFile::open(const std::string& path, std::string* err) {
  if (file_ != kNoFile) closeFile(file_);
  file_ = kNoFile;
  path_ = path;
  delivered_ = 0;
  return openForReading(path, &file_, err) && fileState(file_, &atOpen_, path_, err);
}

// Fills `buf` across short reads, so fewer bytes than asked for means the end of the file.
bool InputFile::read(std::span<uint8_t> buf, size_t* got, std::string* err) {
  size_t used = 0;
  while (used < buf.size()) {
    size_t n = 0;
    if (!readSome(file_, buf.subspan(used), &n, path_, err)) return false;
    if (n == 0) break;
    used += n;
  }
  *got = used;
  delivered_ += used;
  return true;
}

bool InputFile::checkUnchanged(std::string* err) {
  if (!atOpen_.regular) return true;
  FileState now;
  if (!fileState(file_, &now, path_, err)) return false;
  // The count matches only once the file was read to its end, so call this after the last read.
  if (now.size == atOpen_.size && now.modifiedNs == atOpen_.modifiedNs &&
      delivered_ == atOpen_.size)
    return true;
  *err = "read " + path_ + ": file changed as we read it";
  return false;
}

}  // namespace quorvane
