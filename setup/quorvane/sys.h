// The operating-system calls the tool makes, behind one interface that names
// no type of any host. sys_posix.cc implements it for Linux and other POSIX
// hosts, sys_win32.cc for Windows; the build picks one, so a port to another
// host adds a file and changes nothing else.
//
// Every call that can fail returns false and fills `err` with an error text:
// the operation, a blank, the path the caller gave, ": " and the host's reason,
// for example "open public/1.2/x.gz: No such file or directory".
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvane {

// The bits every created file and directory asks for; the umask applies.
inline constexpr unsigned kCreateMode = 0755;

// The process's arguments, the program name first, in UTF-8. Call it first:
// on Windows it also sets standard output and error to write bytes as they
// are, so lines end in "\n" there too.
std::vector<std::string> processArguments(int argc, char** argv);

// The value of the environment variable `name` in UTF-8; "" when unset.
std::string environmentValue(const char* name);

// Prints `text` and a line break on standard output and flushes it, so that
// the lines of both streams reach a shared terminal in the order printed.
void printOut(std::string_view text);
// Writes `text` to standard error as it is, after what standard output holds.
void writeErr(std::string_view text);

// `when` in the host's local time zone.
std::tm localTime(std::time_t when);

// An input file, read from start to end in large pieces. Works for pipes and
// other inputs that are not regular files too: those are read as they come.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  bool open(const std::string& path, std::string* err);
  // Reads until `buf` is full or the input ends, and sets `got`.
  bool read(std::span<uint8_t> buf, size_t* got, std::string* err);
  // Once the input has ended: fails when a regular file's size or
  // modification time is not what it was at open(), or when what was read is
  // not its whole size, that is when the file was written to while it was read.
  bool checkUnchanged(std::string* err);

 private:
  intptr_t handle_ = -1;  // the host's handle of the open file
  std::string path_;
  bool regular_ = false;
  uint64_t size_ = 0;       // at open()
  int64_t modifiedNs_ = 0;  // at open()
  uint64_t delivered_ = 0;  // bytes read so far
};

// Memory for large buffers that are filled again and again, not initialised;
// null when out of memory. Large sizes are aligned to huge pages, which the
// kernel is asked to back them with where it can, saving most of the page
// faults that fresh memory costs.
struct FreeMemory {
  void operator()(uint8_t* p) const;
};
using PageBuffer = std::unique_ptr<uint8_t[], FreeMemory>;
PageBuffer allocatePages(size_t size);

// File information of `path`, following symbolic links.
bool statPath(const std::string& path, bool* isDir, std::string* err);

struct DirEntry {
  std::string name;
  bool isDir;  // as the listing reports it: a link to a directory is no directory
};

// Lists a directory without "." and "..", sorted by name byte by byte.
bool listDirectory(const std::string& path, std::vector<DirEntry>* entries, std::string* err);

// Creates one directory; an entry that already has the name counts as done.
bool makeDirectory(const std::string& path, std::string* err);
// Creates a directory and every missing parent; an existing directory is fine.
bool makeDirectoryAll(const std::string& path, std::string* err);

// Opens `path` for reading and closes it again: tells whether a reader could.
// Never blocks, not even on a FIFO without a writer.
bool canOpen(const std::string& path, std::string* err);

// An exclusive lock on a directory, held while the object lives and released
// by the host however the process ends. Every publisher into one output
// directory takes it, so runs that share the directory publish one after the
// other. No file is added to the directory.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

  // Takes the lock on `dir`, waiting as long as another process holds it;
  // `waiting` is called once before the wait, when there is one.
  bool lock(const std::string& dir, void (*waiting)(const std::string& dir), std::string* err);

 private:
  intptr_t handle_ = -1;
};

// Removes the temporaries that earlier runs left in `dir` when they were
// killed (see isTemporaryName()). Call it only under the DirectoryLock of the
// output directory, when no other publisher can be writing there. Failures
// are ignored.
void removeStaleTemporaries(const std::string& dir);
// The same, given the listing of `dir`.
void removeStaleTemporaries(const std::string& dir, std::span<const DirEntry> entries);

// Removes the file at `path`; a failure is ignored.
void removeFile(const std::string& path);

// On interruption (SIGINT, SIGTERM and SIGHUP; on Windows Ctrl+C, Ctrl+Break
// and closing the console), removes the temporaries of every PendingFile not
// yet committed, then ends the process: as that signal would, or, where the
// signal can't end it (process 1 of a container, which ignores signals it does
// not handle), with exitStatusForSignal().
void installSignalCleanup();

// How many threads can run at once: the processors this process may use.
unsigned processorCount();

// Starts a thread that runs `body`. Interruptions are left to the main thread.
std::thread startHelperThread(std::function<void()> body);

// A file written under a temporary name beside its destination and renamed over
// it by commit(), so a reader of the destination sees the old file or the new one,
// never a part of either. The temporary is ".quorvane-XXXXXXXXXXXX.tmp", the X
// random, created exclusively (another name is drawn when one exists) and so
// this process's own: its fixed length also keeps it within the name limit
// whenever the destination's name is. Until commit() succeeds, the destructor
// removes it.
//
// A replaced destination keeps its permission bits; a new one gets kCreateMode
// less the umask. Error texts name the destination, never the temporary.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Creates the temporary, empty, in `tempDir`: the destination's directory,
  // or another one on the same file system when the destination's directory
  // does not exist yet.
  bool create(const std::string& dest, const std::string& tempDir, std::string* err);
  bool create(const std::string& dest, std::string* err);
  // Appends `data` to the temporary, and has the host start writing it to
  // the disk, so that finish() has little left to wait for.
  bool append(std::span<const uint8_t> data, std::string* err);
  // Syncs and closes the temporary.
  bool finish(std::string* err);
  // create(), append() of each part, finish().
  bool write(const std::string& dest, std::span<const uint8_t> data, std::string* err);
  bool write(const std::string& dest, std::span<const std::span<const uint8_t>> parts,
             std::string* err);
  // Renames the finished temporary over the destination.
  bool commit(std::string* err);

 private:
  void discard();     // closes and removes the temporary
  void forgetTemp();  // once the temporary is gone or renamed

  std::string dest_;
  std::string temp_;
  intptr_t handle_ = -1;  // the host's handle of the open temporary
  uint64_t written_ = 0;
  int slot_ = -1;  // where the interruption handler finds temp_
};

// Writes `parts` to `dest` through a PendingFile.
bool writeFileAtomic(const std::string& dest, std::span<const std::span<const uint8_t>> parts,
                     std::string* err);

}  // namespace quorvane
