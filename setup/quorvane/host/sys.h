// The operating-system calls the tool makes, behind one interface that names
// no type of any host: small calls, each one system call or a few, with no
// policy of their own. What the tool builds on them (atomic files, the list
// of live temporaries, reading an input whole) is written once, above this
// interface, for every host.
//
// sys_posix.cc implements it for POSIX hosts, with the few calls that only
// Linux has (or does better) in sys_linux.cc and their plain POSIX
// stand-ins in sys_posix_plain.cc; sys_win32.cc implements it for Windows.
// The host files follow the order of this file, section by section.
//
// Every call that can fail returns false and fills `err` with an error text:
// the operation, a blank, the path the caller named (`name` where a call
// takes one, so that a temporary is reported by its destination), ": " and
// the host's reason, for example "open public/1.2/x.gz: No such file or
// directory".
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The bits every created file and directory asks for; the umask applies.
inline constexpr unsigned kCreateMode = 0755;

// An open file: a descriptor on POSIX hosts, a HANDLE on Windows.
using FileHandle = intptr_t;
inline constexpr FileHandle kNoFile = -1;

// --- The process -----------------------------------------------------------

// The process's arguments, the program name first, in UTF-8. Call it first:
// on Windows it also sets standard output and error to write bytes as they
// are, so lines end in "\n" there too.
std::vector<std::string> processArguments(int argc, char** argv);

// The value of the environment variable `name` in UTF-8; "" when unset.
std::string environmentValue(const char* name);
// The same for a secret: once read, the variable is gone from the process's
// environment, and its text is wiped from the memory where the system shows
// the environment the process started with (/proc/PID/environ on Linux).
std::string takeEnvironmentValue(const char* name);

// From now on the process writes no core dump, and where the host allows,
// no other process of the same user may read its memory: it holds a secret.
void forbidCoreDumps();

// Prints `text` and a line break on standard output and flushes it, so that
// the lines of both streams reach a shared terminal in the order printed.
void printOut(std::string_view text);
// Writes `text` to standard error as it is, after what standard output holds.
void writeErr(std::string_view text);

// `when` in the host's local time zone.
std::tm localTime(std::time_t when);

// Fills `out` from the host's source of randomness; false when it has none.
bool randomBytes(std::span<uint8_t> out);

// How many threads can run at once: the processors this process may use.
unsigned processorCount();

// Memory for large buffers that are filled again and again, not initialised;
// null when out of memory. Large sizes are aligned to huge pages, which the
// kernel is asked to back them with where it can, saving most of the page
// faults that fresh memory costs. freePages() gives it back.
uint8_t* allocatePages(size_t size);
void freePages(uint8_t* p);
// The memory past the first `keep` of the `size` bytes at `p`, from
// allocatePages(), goes back to the system where it can: the whole pages
// of it that lie inside the block, never one it shares with another.
void shrinkPages(uint8_t* p, size_t size, size_t keep);

// Memory for a large table that lives a short while, not initialised, that
// goes back to the system as soon as releasePages() frees it: an allocator
// keeps what is freed for later, so a process that holds one such table at
// a time would otherwise come to hold them all. Null when out of memory.
uint8_t* allocateReleased(size_t size);
void releasePages(uint8_t* p, size_t size);

// Starts the program at `path` with the arguments `args` (its name first)
// in place of this process's program: on POSIX hosts this process becomes it
// (execv) and the call returns only on failure; on Windows the program is
// started, and the call returns true: the caller ends itself.
bool startInPlace(const std::string& path, const std::vector<std::string>& args, std::string* err);

// --- Interruptions -----------------------------------------------------------

// On interruption (SIGINT, SIGTERM and SIGHUP; on Windows Ctrl+C, Ctrl+Break
// and closing the console), calls `cleanup`, then ends the process: as that
// signal would, or, where the signal can't end it (process 1 of a container,
// which ignores signals it does not handle), with exitStatusForSignal().
// `cleanup` runs in a signal handler: it may only make async-signal-safe
// calls, such as removeFile(). The signals that a closed pipe and a file-size
// limit send (SIGPIPE, SIGXFSZ) are ignored from then on: the write that
// meets either fails, and its caller says so.
void installInterruptCleanup(void (*cleanup)());

// While an object lives, `cleanup` does not run on this thread's account:
// on POSIX hosts the interruption signals are blocked on the calling thread
// (the one that takes them), on Windows the console handler waits for it.
// What `cleanup` reads is changed only under one. A thread started under one
// never takes interruptions on POSIX hosts: it inherits the blocked signals,
// and they stay with the main thread.
class InterruptionsHeld {
 public:
  InterruptionsHeld();
  ~InterruptionsHeld();
  InterruptionsHeld(const InterruptionsHeld&) = delete;
  InterruptionsHeld& operator=(const InterruptionsHeld&) = delete;

 private:
  unsigned previous_ = 0;  // which of them were held already (POSIX)
};

// --- Files and directories -----------------------------------------------------

// File information of `path`, following symbolic links.
bool statPath(const std::string& path, bool* isDir, std::string* err);

// The permission bits (and setuid, setgid and sticky) of the regular file at
// `path` itself, never of what a symbolic link there leads to; false when
// there is none, or on a host without permission bits.
bool permissionBits(const std::string& path, unsigned* bits);

// The key under which the host's file systems know `name`: the name itself
// on POSIX hosts, its upper case on Windows, whose file systems ignore case.
std::string nameKey(std::string_view name);

struct DirEntry {
  std::string name;
  bool isDir;  // as the listing reports it: a link to a directory is no directory
};

// Whether this process may create and rename entries in the directory
// `dir` (false with the host's reason in `err`); true where the host can't
// tell beforehand (Windows).
bool mayWriteIn(const std::string& dir, std::string* err);

// Whether the entry at `path` is a symbolic link (on Windows any reparse
// point, a junction too), not following it.
bool isLink(const std::string& path);

// Whether `rel`, a relative path of plain components below the directory
// `root`, resolves to a place outside `root` through links: false when all
// of them stay beneath `root` (an absolute link that lands inside included),
// or when `rel` does not exist.
bool resolvesOutside(const std::string& root, const std::string& rel);

// The path of the file that `path` names, as the kernel finds it: every
// symbolic link on the way, and any it leads to, read where it stands, and
// ".." taken after the links before it.
bool resolveLinks(const std::string& path, std::string* resolved, std::string* err);

// The path of this process's own executable; false where the host can't
// tell.
bool executablePath(std::string* path, std::string* err);

// Lists a directory without "." and "..", in the host's order.
bool readDirectory(const std::string& path, std::vector<DirEntry>* entries, std::string* err);

// Creates one directory. `exists` tells whether an entry already had the name.
bool createDirectory(const std::string& path, bool* exists, std::string* err);

// Opens `path` for reading and closes it again: tells whether a reader could.
// Never blocks, not even on a FIFO without a writer.
bool canOpen(const std::string& path, std::string* err);

// Removes the file at `path`; a failure is ignored. Async-signal-safe on
// POSIX hosts. On Windows a read-only file is removed too.
void removeFile(const char* path);
// The same, but on Windows a file that another process holds open without
// sharing deletion is waited for a while first.
void removeFilePatiently(const std::string& path);
// Renames `from` over `to`, telling whether it did. Async-signal-safe on
// POSIX hosts.
bool renameFile(const char* from, const char* to);

// --- Reading -------------------------------------------------------------------

// What an open file is, to tell whether it changed while it was read.
struct FileState {
  bool regular = false;  // a regular file: pipes and devices have no fixed size
  uint64_t size = 0;
  int64_t modifiedNs = 0;  // modification time
};

// What an input may be.
enum class InputKind {
  kAny,           // anything that reads: a pipe, /dev/stdin, a device
  kFileOrFolder,  // a regular file, or a directory (whose reads then fail)
};

// Opens `path` for reading, from start to end. An input that `kind` does not
// allow (a FIFO, socket or device, directly or through a link) is refused
// without waiting on it: "read <path>: not a regular file".
bool openForReading(const std::string& path, InputKind kind, FileHandle* file, std::string* err);
bool fileState(FileHandle file, FileState* state, const std::string& name, std::string* err);
// Reads at most buf.size() bytes; `got` 0 at the end of the input.
bool readSome(FileHandle file, std::span<uint8_t> buf, size_t* got, const std::string& name,
              std::string* err);
// Reads into `buf` the bytes at `offset` of a regular file, whatever was
// read before; `got` is less than buf.size() only at the file's end.
bool readAt(FileHandle file, uint64_t offset, std::span<uint8_t> buf, size_t* got,
            const std::string& name, std::string* err);
void closeFile(FileHandle file);
// Opens `path` for reading when it is a regular file (following symbolic
// links), without waiting on anything else there (a FIFO, a device): those
// fail, with "not a regular file" as the reason.
bool openRegularFile(const std::string& path, FileHandle* file, uint64_t* size, std::string* err);

// The directory for a process's scratch files: TMPDIR where it is set
// (TMP or TEMP on Windows), the system's otherwise.
std::string scratchDirectory();

// Whether standard error is a terminal (a console on Windows).
bool errorIsTerminal();

// --- Writing ---------------------------------------------------------------------

// A file of this process's own that no other run may take: held by this
// process while the handle is open, and released however the process ends.
enum class Held {
  kHeld,       // created and held
  kNameTaken,  // an entry of that name exists or was taken meanwhile: draw another name
  kFailed,     // `err` says why
};

// Creates `path`, which must not exist, empty, for writing (and reading
// back), and holds it.
Held createHeld(const std::string& path, FileHandle* file, const std::string& name,
                std::string* err);
// Gives `existing` the further name `path`, which must not exist, and holds
// it (but on Windows, where `file` is kNoFile), so that the file can be put
// back under its first name later.
Held linkHeld(const std::string& existing, const std::string& path, FileHandle* file,
              std::string* err);
// Removes `path` when it is a file that no live run holds. Tells whether it
// did; a file system that can't tell keeps it.
bool removeIfUnheld(const std::string& path);

bool writeAll(FileHandle file, std::span<const uint8_t> data, const std::string& name,
              std::string* err);
// Asks the host to start writing `size` bytes at `offset` to the disk, so
// that a later syncFile() has little left to wait for.
void startWriteback(FileHandle file, uint64_t offset, uint64_t size);
bool setPermissionBits(FileHandle file, unsigned bits, const std::string& name, std::string* err);
bool syncFile(FileHandle file, const std::string& name, std::string* err);

// Opens the regular file at `path` for reading and writing, its size in
// `size`, creating it empty where there is none (never through a symbolic
// link). A file there that is not this user's own alone (another user's, or
// one with a second name) is removed and made anew, empty.
bool openOwnFile(const std::string& path, FileHandle* file, uint64_t* size, std::string* err);
// Cuts `file` to `size` bytes (no more than it has), and sets where the next
// write and sequential read go: its end, or with `toStart` its start.
bool setFileEnd(FileHandle file, uint64_t size, bool toStart, const std::string& name,
                std::string* err);

// Renames `from` over `to` and makes the new name durable. A destination
// that another process holds open (on Windows) is waited for a while.
// Failures name `to`.
bool replaceFile(const std::string& from, const std::string& to, std::string* err);

// Gives the open `file` (known as `name`) the owner and group of the file at
// `like` where this process may hand files to others (it runs as root);
// nothing to do, and true, elsewhere. Done on the open file, never by a
// name that another user could point elsewhere meanwhile.
bool copyOwner(const std::string& like, FileHandle file, const std::string& name, std::string* err);

// Renames `from` over `to`, as replaceFile() does. Where the host refuses
// because `to` is in use (a running program, on Windows), `to` is renamed
// aside first, under a temporary's name in its directory, and that is
// removed once nothing holds it (by removeIfUnheld(), on a later run at the
// latest): the program runs on, and the next start finds the new file.
bool replaceInUse(const std::string& from, const std::string& to, std::string* err);

// --- Private directories -------------------------------------------------------

// A directory that this process's user alone may enter, made inside another
// and reached through a handle from then on (on POSIX hosts), so that the
// files made in it and renamed out of it are the files this run wrote,
// whoever else may write the directory around it: nobody can swap, replace
// or link them meanwhile. Held by this process while the object lives, as a
// created file is, so that a sweep of stale ones leaves it alone; removed,
// once empty, when the object goes.
class PrivateDirectory {
 public:
  PrivateDirectory() = default;
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  ~PrivateDirectory();

  // Creates the directory `path`, which must not exist, and holds it.
  Held create(const std::string& path, std::string* err);
  const std::string& path() const { return path_; }
  // Creates the file `name` in it, for writing and reading back.
  Held createFile(const std::string& name, FileHandle* file, std::string* err);
  // Gives the file at `existing` the further name `name` in it (a hard
  // link), so that it can be put back later with moveOut().
  bool linkIn(const std::string& existing, const std::string& name, std::string* err);
  // Removes its file `name`; a failure is ignored.
  void removeFile(const std::string& name);
  // Renames its file `name` over `dest`, as replaceInUse() does; failures
  // name `dest`.
  bool moveOut(const std::string& name, const std::string& dest, std::string* err);

 private:
  std::string path_;
  intptr_t handle_ = -1;
};

// Removes the private directory at `path` and the files in it when it is
// one of this user's that no live run holds (one a killed run left). Tells
// whether it did.
bool removePrivateDirectoryIfUnheld(const std::string& path);

// --- Locks -----------------------------------------------------------------------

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

  enum class Result {
    kLocked,
    kUnsupported,  // the file system can't lock at all; `err` says why
    kNoDirectory,  // `dir` is missing or no directory; `err` says why
    kFailed,       // `err` says why
  };
  // Takes the lock on `dir`, waiting as long as another process holds it;
  // `waiting` is called once before the wait, when there is one.
  Result lock(const std::string& dir, void (*waiting)(const std::string& dir), std::string* err);

 private:
  intptr_t handle_ = -1;
};

// An exclusive lock on a file kept for locking alone, created where missing
// (never through a symbolic link) and never removed, held while the object
// lives and released by the host however the process ends.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  enum class Result {
    kLocked,
    kBusy,    // another holds it
    kFailed,  // `err` says why
  };
  // Takes the lock on `path` if nobody holds it, without waiting.
  Result tryLock(const std::string& path, std::string* err);

 private:
  intptr_t handle_ = -1;
};

// --- Built on the calls above, the same on every host (sys.cc) -----------------

// readDirectory(), sorted by name byte by byte.
bool listDirectory(const std::string& path, std::vector<DirEntry>* entries, std::string* err);

// readSome() until `buf` is full or the input ends; `got` tells how far.
bool readFull(FileHandle file, std::span<uint8_t> buf, size_t* got, const std::string& name,
              std::string* err);

// The whole regular file at `path` into `text`: a manifest, a key, a
// signature. A file of more than `limit` bytes is not read ("larger than
// ..."), and one that changed while it was read is an error too.
bool readSmallFile(const std::string& path, uint64_t limit, std::string* text, std::string* err);

// The first symbolic link on the way from the directory `root` down the
// components of `rel` that leads outside `root`, as a path below `root`;
// "" when there is none. Links that stay beneath `root` are followed, and
// the walk ends where the path stops existing or stops being a directory.
std::string linkLeadingOutside(const std::string& root, std::string_view rel);

// Creates one directory; an entry that already has the name counts as done.
bool makeDirectory(const std::string& path, std::string* err);
// Creates a directory and every missing parent; an existing directory is fine.
bool makeDirectoryAll(const std::string& path, std::string* err);

}  // namespace quorvane
