// The operating-system calls the tool makes, kept together so that a port to
// another host replaces this unit and nothing else.
//
// Every call that can fail returns false and fills `err` with an error text:
// the operation, a blank, the path the caller gave, ": " and the host's reason,
// for example "open public/1.2/x.gz: No such file or directory".
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The host's separator between path components.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// The bits every created file and directory asks for; the umask applies.
inline constexpr unsigned kCreateMode = 0755;

std::string errorText(std::string_view op, std::string_view path, int errnum);

// Prints `text` and a line break on standard output and flushes it, so that
// the lines of both streams reach a shared terminal in the order printed.
void printOut(std::string_view text);
// Writes `text` to standard error as it is, after what standard output holds.
void writeErr(std::string_view text);

// An input file, read from start to end in large pieces with read(). Works
// for pipes too, and for files whose size changes while they are read: what
// counts is what read() delivers.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  bool open(const std::string& path, std::string* err);
  // Reads until `buf` is full or the input ends, and sets `got`.
  bool read(std::span<uint8_t> buf, size_t* got, std::string* err);

 private:
  int fd_ = -1;
  std::string path_;
};

// Memory for input data, not initialised. Large sizes are aligned to huge pages
// and the kernel is asked to back them so, which saves most of the page faults
// that fresh memory costs.
struct FreeMemory {
  void operator()(uint8_t* p) const;
};
using PageBuffer = std::unique_ptr<uint8_t[], FreeMemory>;
PageBuffer allocatePages(size_t size);  // null when out of memory

// File information of `path`, following symbolic links.
bool statPath(const std::string& path, bool* isDir, std::string* err);

struct DirEntry {
  std::string name;
  bool isDir;  // as the listing reports it: a link to a directory is no directory
};

// Lists a directory without "." and "..", sorted by name byte by byte.
bool listDirectory(const std::string& path, std::vector<DirEntry>* entries, std::string* err);

// Creates one directory; an existing one counts as a failure (EEXIST).
bool makeDirectory(const std::string& path, std::string* err);
// Creates a directory and every missing parent; an existing directory is fine.
bool makeDirectoryAll(const std::string& path, std::string* err);

// Opens `path` for reading and closes it again: tells whether a reader could.
bool canOpen(const std::string& path, std::string* err);

// On SIGINT, SIGTERM and SIGHUP, removes the temporaries of every PendingFile
// not yet committed, then ends the process as that signal would.
void installSignalCleanup();

// Keeps SIGINT, SIGTERM and SIGHUP from the calling thread, and from the
// threads it starts, while in scope: helper threads leave them to the main one.
class ScopedSignalBlock {
 public:
  ScopedSignalBlock();
  ~ScopedSignalBlock();
  ScopedSignalBlock(const ScopedSignalBlock&) = delete;
  ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

 private:
  sigset_t old_;
};

// A file written under a temporary name beside its destination and renamed over
// it by commit(), so a reader of the destination sees the old file or the new one,
// never a part of either. The temporary is ".<name>.<pid>.tmp" in the
// destination's directory. Until commit() succeeds, the destructor removes it.
//
// A replaced destination keeps its permission bits; a new one gets kCreateMode
// less the umask. Error texts name the destination, never the temporary.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Creates the temporary, writes all of `data` (the parts one after the
  // other), syncs and closes it.
  bool write(const std::string& dest, std::span<const uint8_t> data, std::string* err);
  bool write(const std::string& dest, std::span<const std::span<const uint8_t>> parts,
             std::string* err);
  // Renames the written temporary over the destination.
  bool commit(std::string* err);

 private:
  void discard();     // removes the temporary
  void forgetTemp();  // once the temporary is gone or renamed

  std::string dest_;
  std::string temp_;
  int slot_ = -1;  // where the signal handler finds temp_
};

// Writes `parts` to `dest` through a PendingFile.
bool writeFileAtomic(const std::string& dest, std::span<const std::span<const uint8_t>> parts,
                     std::string* err);

}  // namespace quorvane
