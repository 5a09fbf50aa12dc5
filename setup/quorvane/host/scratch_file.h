// Files of this process's own for work in progress: a file written once in
// a directory under a temporary's name, then read back at any offset, or
// renamed into place; removed when dropped unless it was.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sys.h"

namespace quorvane {

// A regular file open for reading at any offset, closed when dropped.
class ReadableFile {
 public:
  ReadableFile() = default;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile() { close(); }

  bool open(const std::string& path, std::string* err);
  void close();
  uint64_t size() const { return size_; }
  // Fills all of `out` with the bytes at `offset`; a file that ends first
  // changed while it was read.
  bool read(uint64_t offset, std::span<uint8_t> out, std::string* err) const;

 private:
  std::string path_;
  FileHandle file_ = kNoFile;
  uint64_t size_ = 0;
};

// A new file under a temporary's name (".quorvane-XXXXXXXXXXXX.tmp") in a
// directory, held by this process while it lives, so that a sweep of stale
// temporaries (removeIfUnheld) leaves it alone.
class ScratchFile {
 public:
  ScratchFile() = default;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  // Removes the file unless it was renamed into place.
  ~ScratchFile();

  bool create(const std::string& dir, std::string* err);
  bool append(std::span<const uint8_t> data, std::string* err);
  // Done writing: synced to the disk when `durable` (a file to be put in
  // place), and open for reading from then on.
  bool finish(std::string* err, bool durable = true);
  const ReadableFile& readable() const { return read_; }
  // After finish(): gives the file the permission bits `bits`, and renames
  // it over `dest`, durably.
  bool install(const std::string& dest, const unsigned* bits, std::string* err);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  FileHandle write_ = kNoFile;
  ReadableFile read_;
  bool installed_ = false;
};

}  // namespace quorvane
