// Files of this process's own for work in progress: a file written once in
// a directory under a temporary's name, then read back at any offset, or
// renamed into place; removed when dropped unless it was.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sys.h"

namespace quorvane {

// The kinds of names that makeTemporary() draws (see temp_name.h).
enum class TempKind { kTemporary, kJournal, kUpdateScratch };

// Makes a file of this process's own under a fresh name of `kind` in
// `dir` with `make`, which answers
// Held::kNameTaken when another file has the name; the name in `path`.
// Random where the host has randomness; the clock and an address of this
// process otherwise, which still make a clash unlikely, and the exclusive
// create settles one that happens.
using MakeHeld = std::function<Held(const std::string& path, FileHandle* file, std::string* err)>;
bool makeTemporary(const std::string& dir, TempKind kind, const MakeHeld& make, std::string* path,
                   FileHandle* file, std::string* err);

// Makes `dir` a private directory of this process's own under a fresh name
// of an update's (updateScratchName()) in `parent`.
bool makePrivateDirectory(const std::string& parent, PrivateDirectory* dir, std::string* err);

// A regular file open for reading at any offset, closed when dropped.
class ReadableFile {
 public:
  ReadableFile() = default;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile() { close(); }

  bool open(const std::string& path, std::string* err);
  // Takes `file`, open for reading, of `size` bytes, known as `path` (the
  // file it holds already, of a size it has now).
  void adopt(FileHandle file, uint64_t size, const std::string& path);
  void close();
  FileHandle handle() const { return file_; }
  uint64_t size() const { return size_; }
  // Fills all of `out` with the bytes at `offset`; a file that ends first
  // changed while it was read.
  bool read(uint64_t offset, std::span<uint8_t> out, std::string* err) const;

 private:
  std::string path_;
  FileHandle file_ = kNoFile;
  uint64_t size_ = 0;
};

// Removes the temporaries in `dir` (of `entries`, its listing) that no live
// run holds: those of runs that were killed.
void removeStaleTemporaries(const std::string& dir, std::span<const DirEntry> entries);
// The same for what updates leave (isUpdateScratchName()): their private
// directories, and the programs they renamed aside.
void removeStaleUpdateScratch(const std::string& dir, std::span<const DirEntry> entries);

// Reads all of `file` once, from the start, handing each piece to `use`.
bool readThrough(const ReadableFile& file, const std::function<void(std::span<const uint8_t>)>& use,
                 std::string* err);

// A new file under a temporary's name (".quorvane-XXXXXXXXXXXX.tmp") in a
// directory, held by this process while it lives, so that a sweep of stale
// temporaries (removeIfUnheld) leaves it alone; or in a private directory,
// reached through it alone from its making to its rename. Read back, given
// its mode and owner through the file it wrote, never by its name.
class ScratchFile {
 public:
  ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  // Removes the file unless it was renamed into place.
  ~ScratchFile();

  bool create(const std::string& dir, std::string* err);
  // In `dir`, which must outlive the file.
  bool create(PrivateDirectory& dir, std::string* err);
  // From now on the pieces are written on a thread of the file's own while
  // the caller goes on (one waiting at most, so a caller faster than the disk
  // waits for it); where no thread can be started, as before. A failed write
  // fails the next append() or finish().
  void writeBehind();
  // Gathered into pieces of a quarter mebibyte, each written and sent on its
  // way to the disk at once, however small the pieces it is handed.
  bool append(std::span<const uint8_t> data, std::string* err);
  // Done writing: synced to the disk when `durable` (a file to be put in
  // place), and open for reading from then on.
  bool finish(std::string* err, bool durable = true);
  const ReadableFile& readable() const { return read_; }
  // After finish(): gives the file the owner and group of `like`, as root
  // (copyOwner()).
  bool takeOwnerOf(const std::string& like, std::string* err);
  // After finish(): gives the file the permission bits `bits`, and renames
  // it over `dest`, durably; a `dest` in use as a running program (Windows)
  // is renamed aside first.
  bool install(const std::string& dest, const unsigned* bits, std::string* err);
  const std::string& path() const { return path_; }

 private:
  struct Behind;
  std::string path_;
  bool writeOut(std::span<const uint8_t> data, std::string* err);
  bool handOver(std::string* err);
  std::string endWritingBehind(bool drain);
  void writeHandedOver();

  FileHandle write_ = kNoFile;
  uint64_t written_ = 0;
  std::vector<uint8_t> gathered_;
  std::unique_ptr<Behind> behind_;
  ReadableFile read_;
  PrivateDirectory* in_ = nullptr;  // where it was made in one
  std::string name_;                // its name there
  bool installed_ = false;
};

}  // namespace quorvane
