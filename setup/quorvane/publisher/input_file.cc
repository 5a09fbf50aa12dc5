/*
 * Reads an input through one handle while counting the bytes delivered, so that checkUnchanged()
 * can compare that count and the state taken at open() with the file's state afterwards.
 */
#include "input_file.h"

namespace quorvane {

InputFile::~InputFile() {
  close();
}

void InputFile::close() {
  if (file_ != kNoFile) closeFile(file_);
  // Lets the destructor follow an explicit close() without closing the handle twice.
  file_ = kNoFile;
}

bool InputFile::open(const std::string& path, std::string* err, InputKind kind) {
  if (file_ != kNoFile) closeFile(file_);
  file_ = kNoFile;
  path_ = path;
  delivered_ = 0;
  return openForReading(path, kind, &file_, err) && fileState(file_, &atOpen_, path_, err);
}

bool InputFile::read(std::span<uint8_t> buf, size_t* got, std::string* err) {
  if (!readFull(file_, buf, got, path_, err)) return false;
  delivered_ += *got;
  return true;
}

bool InputFile::checkUnchanged(std::string* err) {
  if (!atOpen_.regular) return true;
  FileState now;
  if (!fileState(file_, &now, path_, err)) return false;
  // The count also makes a check before the end fail: 60 bytes read of 100 is a mismatch.
  if (now.size == atOpen_.size && now.modifiedNs == atOpen_.modifiedNs &&
      delivered_ == atOpen_.size)
    return true;
  *err = "read " + path_ + ": file changed as we read it";
  return false;
}

}  // namespace quorvane
