// The host interface on POSIX hosts, in plain POSIX (and flock(), which every
// POSIX host of note has); what only Linux has is behind sys_posix.h.
#include "sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths.h"
#include "stop.h"
#include "sys_posix.h"

namespace quorvane {

namespace {

std::string errorText(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(errnum);
  return text;
}

bool fail(std::string* err, std::string_view op, std::string_view path) {
  *err = errorText(op, path, errno);
  return false;
}

int fdOf(FileHandle file) {
  return static_cast<int>(file);
}

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void (*interruptCleanup)() = nullptr;

extern "C" {
// Internal linkage, so that no name outside the namespace is defined.
static void cleanUpAndEnd(int sig);
}
void cleanUpAndEnd(int sig) {
  if (interruptCleanup != nullptr) interruptCleanup();
  // Process 1 of its pid namespace (a container without an init) is not
  // ended by a signal it does not handle: end it as the shell would report.
  if (::getpid() == 1) ::_exit(exitStatusForSignal(sig));
  ::signal(sig, SIG_DFL);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
  ::raise(sig);
  ::_exit(exitStatusForSignal(sig));  // should the signal not have ended it
}

// Modification time in nanoseconds (POSIX.1-2008's st_mtim).
int64_t modifiedNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Whether the failure of flock() with `errnum` means that this file system
// can't lock at all, rather than that someone holds the lock.
bool cannotLock(int errnum) {
  return errnum == ENOLCK || errnum == EOPNOTSUPP || errnum == ENOTSUP || errnum == ENOSYS ||
         errnum == EINVAL;
}

// Opens `path` with `flags` (a file it creates for this user alone) and
// tells what it opened; closed again on failure.
bool openAndStat(const std::string& path, int flags, int* fd, struct stat* st, std::string* err) {
  *fd = ::open(path.c_str(), flags, 0600);
  if (*fd < 0) return fail(err, "open", path);
  if (::fstat(*fd, st) == 0) return true;
  fail(err, "stat", path);
  ::close(*fd);
  return false;
}

// Makes the entry `path` durable in its directory; a directory that can't be
// synced is no error.
void syncParent(const std::string& path) {
  const int dir = ::open(parentPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Whether `path` still names the file open at `fd`.
bool stillNamed(int fd, const std::string& path) {
  struct stat opened, named;
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Holds the file open at `fd` for this process, known by `path`: the lock
// must be ours, and `path` must still name the file once we have it (a run
// sweeping stale temporaries removes what it could lock). Closes `fd` unless
// the file is held.
Held holdOpenFile(int fd, const std::string& path, FileHandle* file) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && !cannotLock(errno)) {
    ::close(fd);
    return Held::kNameTaken;  // a sweeping run has it and removes it
  }
  if (!stillNamed(fd, path)) {
    ::close(fd);
    return Held::kNameTaken;  // removed between its creation and the lock
  }
  *file = fd;
  return Held::kHeld;
}

}  // namespace

// --- The process -----------------------------------------------------------

std::vector<std::string> processArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

std::string takeEnvironmentValue(const char* name) {
  char* value = std::getenv(name);
  if (value == nullptr) return "";
  std::string taken = value;
  // The text lives where the kernel shows the starting environment (or in
  // memory that setenv() made): wiped in place before the variable goes.
  std::fill_n(static_cast<volatile char*>(value), taken.size(), '\0');
  ::unsetenv(name);
  return taken;
}

void forbidCoreDumps() {
  const struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
  posix::forbidInspection();
}

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void writeErr(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::tm localTime(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  return local;
}

bool randomBytes(std::span<uint8_t> out) {
  return posix::fillRandom(out);
}

unsigned processorCount() {
  if (const unsigned usable = posix::usableProcessors(); usable > 0) return usable;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

uint8_t* allocatePages(size_t size) {
  constexpr size_t kHugePage = size_t{2} << 20;
  if (size < kHugePage) return static_cast<uint8_t*>(std::malloc(size));
  // Whole pages, so that shrinkPages() never reaches another allocation's;
  // huge pages only where they are wholly used: a last one partly used
  // would still be backed whole, up to 2 MiB more than asked for.
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* p = nullptr;
  if (::posix_memalign(&p, kHugePage, (size + page - 1) / page * page) != 0) return nullptr;
  posix::adviseHugePages(p, size / kHugePage * kHugePage);
  return static_cast<uint8_t*>(p);
}

void freePages(uint8_t* p) {
  std::free(p);
}

uint8_t* allocateReleased(size_t size) {
  return static_cast<uint8_t*>(posix::mapPages(size));
}

void releasePages(uint8_t* p, size_t size) {
  if (p != nullptr) posix::unmapPages(p, size);
}

void shrinkPages(uint8_t* p, size_t size, size_t keep) {
  // Only the whole pages inside the block: a small one is the allocator's,
  // and the page its end shares with the next allocation is that one's too.
  if (keep >= size) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t from = (at + keep + page - 1) / page * page, to = (at + size) / page * page;
  if (from < to) posix::discardPages(p + (from - at), to - from);
}

bool startInPlace(const std::string& path, const std::vector<std::string>& args, std::string* err) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  return fail(err, "start", path);
}

// --- Interruptions -----------------------------------------------------------

void installInterruptCleanup(void (*cleanup)()) {
  interruptCleanup = cleanup;
  struct sigaction action {};
  action.sa_handler = cleanUpAndEnd;
  sigemptyset(&action.sa_mask);
  for (int sig : kCleanupSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kCleanupSignals) ::sigaction(sig, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

InterruptionsHeld::InterruptionsHeld() {
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : kCleanupSignals) sigaddset(&block, sig);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i)
    if (sigismember(&old, kCleanupSignals[i]) == 1) previous_ |= 1u << i;
}

InterruptionsHeld::~InterruptionsHeld() {
  sigset_t unblock;
  sigemptyset(&unblock);
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i)
    if ((previous_ & (1u << i)) == 0) sigaddset(&unblock, kCleanupSignals[i]);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

// --- Files and directories -----------------------------------------------------

bool statPath(const std::string& path, bool* isDir, std::string* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(err, "stat", path);
  *isDir = S_ISDIR(st.st_mode);
  return true;
}

bool permissionBits(const std::string& path, unsigned* bits) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *bits = st.st_mode & 07777;
  return true;
}

std::string nameKey(std::string_view name) {
  return std::string(name);
}

bool mayWriteIn(const std::string& dir, std::string* err) {
  if (::access(dir.empty() ? "." : dir.c_str(), W_OK | X_OK) != 0)
    return fail(err, "write in", dir);
  return true;
}

bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool resolveLinks(const std::string& path, std::string* resolved, std::string* err) {
  // As the kernel resolves it: each link read where it stands, and ".."
  // taken after the links before it.
  if (!posix::canonicalPath(path, resolved)) return fail(err, "resolve", path);
  return true;
}

bool executablePath(std::string* path, std::string* err) {
  if (posix::ownExecutable(path)) return true;
  *err = "this host does not tell a program's own path";
  return false;
}

bool resolvesOutside(const std::string& root, const std::string& rel) {
  const std::string top = root.empty() ? "." : root;
  // The kernel's answer where it has one; a "not beneath" may still be an
  // absolute link that lands inside, which only the full resolution tells.
  if (posix::resolveBeneath(top.c_str(), rel.c_str()) == posix::Beneath::kBeneath) return false;
  // The full resolution: from the directory that `rel` leads to, up its
  // ".." entries until `root` or the top of the file system. Only a
  // directory can have anything written into it; what is none, or can't be
  // opened, leads nowhere.
  struct stat rootSt;
  if (::stat(top.c_str(), &rootSt) != 0) return false;
  int fd = ::open(joinPath({top, rel}).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (;;) {
    struct stat here, up;
    if (::fstat(fd, &here) != 0) break;
    if (here.st_dev == rootSt.st_dev && here.st_ino == rootSt.st_ino) {
      ::close(fd);
      return false;
    }
    const int upFd = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = upFd;
    if (fd < 0 || ::fstat(fd, &up) != 0 || (up.st_dev == here.st_dev && up.st_ino == here.st_ino))
      break;  // the top of the file system
  }
  if (fd >= 0) ::close(fd);
  return true;
}

bool readDirectory(const std::string& path, std::vector<DirEntry>* entries, std::string* err) {
  entries->clear();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(err, "open", path);
  const int dirFd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
#ifdef DT_DIR
    // Most listings tell the kind; the others leave it to lstat().
    bool isDir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN)
#else
    bool isDir = false;
#endif
    {
      struct stat st;
      isDir = ::fstatat(dirFd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries->push_back({std::string(name), isDir});
  }
  const int readErrno = errno;
  ::closedir(dir);
  if (readErrno != 0) {
    errno = readErrno;
    return fail(err, "readdirent", path);
  }
  return true;
}

bool createDirectory(const std::string& path, bool* exists, std::string* err) {
  *exists = false;
  if (::mkdir(path.c_str(), kCreateMode) == 0) return true;
  *exists = errno == EEXIST;
  return fail(err, "mkdir", path);
}

bool canOpen(const std::string& path, std::string* err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(err, "open", path);
  ::close(fd);
  return true;
}

void removeFile(const char* path) {
  ::unlink(path);
}

void removeFilePatiently(const std::string& path) {
  ::unlink(path.c_str());
}

bool renameFile(const char* from, const char* to) {
  return ::rename(from, to) == 0;
}

// --- Reading -------------------------------------------------------------------

bool openForReading(const std::string& path, InputKind kind, FileHandle* file, std::string* err) {
  // Without a writer, opening a FIFO would wait; only kAny waits for one.
  const int flags = kind == InputKind::kAny ? 0 : O_NONBLOCK | O_NOCTTY;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return fail(err, "open", path);
  if (kind == InputKind::kFileOrFolder) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      ::close(fd);
      *err = "read " + path + ": not a regular file";
      return false;
    }
  }
  posix::adviseSequential(fd);
  *file = fd;
  return true;
}

bool fileState(FileHandle file, FileState* state, const std::string& name, std::string* err) {
  struct stat st;
  if (::fstat(fdOf(file), &st) != 0) return fail(err, "stat", name);
  *state = {S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size), modifiedNs(st)};
  return true;
}

bool readSome(FileHandle file, std::span<uint8_t> buf, size_t* got, const std::string& name,
              std::string* err) {
  for (;;) {
    const ssize_t n = ::read(fdOf(file), buf.data(), buf.size());
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return true;
    }
    if (errno != EINTR) return fail(err, "read", name);
  }
}

bool readAt(FileHandle file, uint64_t offset, std::span<uint8_t> buf, size_t* got,
            const std::string& name, std::string* err) {
  *got = 0;
  while (*got < buf.size()) {
    const ssize_t n = ::pread(fdOf(file), buf.data() + *got, buf.size() - *got,
                              static_cast<off_t>(offset + *got));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(err, "read", name);
    }
    *got += static_cast<size_t>(n);
  }
  return true;
}

void closeFile(FileHandle file) {
  ::close(fdOf(file));
}

bool openRegularFile(const std::string& path, FileHandle* file, uint64_t* size, std::string* err) {
  int fd = -1;
  struct stat st;
  if (!openAndStat(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, &fd, &st, err)) return false;
  if (!S_ISREG(st.st_mode)) {
    *err = "open " + path + ": not a regular file";
    ::close(fd);
    return false;
  }
  posix::adviseSequential(fd);
  *file = fd;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

std::string scratchDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

bool errorIsTerminal() {
  return ::isatty(2) == 1;
}

// --- Writing ---------------------------------------------------------------------

Held createHeld(const std::string& path, FileHandle* file, const std::string& name,
                std::string* err) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kCreateMode);
  if (fd < 0) {
    if (errno == EEXIST) return Held::kNameTaken;
    fail(err, "open", name);
    return Held::kFailed;
  }
  return holdOpenFile(fd, path, file);
}

Held linkHeld(const std::string& existing, const std::string& path, FileHandle* file,
              std::string* err) {
  if (::link(existing.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return Held::kNameTaken;
    fail(err, "link", existing);
    return Held::kFailed;
  }
  // The further name can only be held open: one that can't (a link, a file
  // this user may not read, no descriptors left) is taken back at once, and
  // nothing is kept.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fail(err, "open", existing);
    ::unlink(path.c_str());
    return Held::kFailed;
  }
  // Another process's lock on the file itself keeps us from holding it.
  const Held held = holdOpenFile(fd, path, file);
  if (held != Held::kHeld) {
    *err = "link " + existing + ": the file is locked";
    ::unlink(path.c_str());
    return Held::kFailed;
  }
  return held;
}

bool removeIfUnheld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool removed =
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillNamed(fd, path) && ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

bool writeAll(FileHandle file, std::span<const uint8_t> data, const std::string& name,
              std::string* err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fdOf(file), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(err, "write", name);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

void startWriteback(FileHandle file, uint64_t offset, uint64_t size) {
  posix::startWriteback(fdOf(file), offset, size);
}

bool setPermissionBits(FileHandle file, unsigned bits, const std::string& name, std::string* err) {
  if (::fchmod(fdOf(file), static_cast<mode_t>(bits)) != 0) return fail(err, "chmod", name);
  return true;
}

bool syncFile(FileHandle file, const std::string& name, std::string* err) {
  if (::fsync(fdOf(file)) != 0) return fail(err, "sync", name);
  return true;
}

bool openOwnFile(const std::string& path, FileHandle* file, uint64_t* size, std::string* err) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = -1;
    struct stat st;
    if (!openAndStat(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, &fd, &st, err))
      return false;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
        (st.st_mode & 077) == 0 && ::lseek(fd, 0, SEEK_END) >= 0) {
      *file = fd;
      *size = static_cast<uint64_t>(st.st_size);
      return true;
    }
    ::close(fd);
    if (::unlink(path.c_str()) != 0) return fail(err, "remove", path);
  }
  *err = "open " + path + ": another file keeps taking its place";
  return false;
}

bool setFileEnd(FileHandle file, uint64_t size, bool toStart, const std::string& name,
                std::string* err) {
  struct stat st;
  if (::fstat(fdOf(file), &st) != 0) return fail(err, "stat", name);
  if (size < static_cast<uint64_t>(st.st_size) &&
      ::ftruncate(fdOf(file), static_cast<off_t>(size)) != 0)
    return fail(err, "truncate", name);
  if (::lseek(fdOf(file), toStart ? 0 : static_cast<off_t>(size), SEEK_SET) < 0)
    return fail(err, "seek", name);
  return true;
}

bool replaceFile(const std::string& from, const std::string& to, std::string* err) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(err, "rename", to);
  syncParent(to);
  return true;
}

bool copyOwner(const std::string& like, FileHandle file, const std::string& name,
               std::string* err) {
  if (::geteuid() != 0) return true;
  struct stat st;
  if (::stat(like.c_str(), &st) != 0) return fail(err, "stat", like);
  if (::fchown(fdOf(file), st.st_uid, st.st_gid) != 0) return fail(err, "chown", name);
  return true;
}

bool replaceInUse(const std::string& from, const std::string& to, std::string* err) {
  return replaceFile(from, to, err);
}

// --- Private directories -------------------------------------------------------

PrivateDirectory::~PrivateDirectory() {
  if (handle_ < 0) return;
  // Only the directory this run made: another's put in its place stays.
  if (stillNamed(static_cast<int>(handle_), path_)) ::rmdir(path_.c_str());
  ::close(static_cast<int>(handle_));
}

Held PrivateDirectory::create(const std::string& path, std::string* err) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return Held::kNameTaken;
    fail(err, "create", path);
    return Held::kFailed;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Held::kNameTaken;  // a sweeping run removed it
    fail(err, "open", path);
    return Held::kFailed;
  }
  // What is open now may be another user's, put in the place of the one made.
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    *err = "create " + path + ": another user replaced the directory as it was made";
    return Held::kFailed;
  }
  FileHandle held = kNoFile;
  const Held result = holdOpenFile(fd, path, &held);
  if (result == Held::kHeld) {
    path_ = path;
    handle_ = static_cast<intptr_t>(held);
  }
  return result;
}

Held PrivateDirectory::createFile(const std::string& name, FileHandle* file, std::string* err) {
  const int fd = ::openat(static_cast<int>(handle_), name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreateMode);
  if (fd < 0) {
    if (errno == EEXIST) return Held::kNameTaken;
    fail(err, "open", joinPath({path_, name}));
    return Held::kFailed;
  }
  *file = fd;
  return Held::kHeld;
}

bool PrivateDirectory::linkIn(const std::string& existing, const std::string& name,
                              std::string* err) {
  if (::linkat(AT_FDCWD, existing.c_str(), static_cast<int>(handle_), name.c_str(), 0) != 0)
    return fail(err, "link", existing);
  return true;
}

void PrivateDirectory::removeFile(const std::string& name) {
  ::unlinkat(static_cast<int>(handle_), name.c_str(), 0);
}

bool PrivateDirectory::moveOut(const std::string& name, const std::string& dest, std::string* err) {
  if (::renameat(static_cast<int>(handle_), name.c_str(), AT_FDCWD, dest.c_str()) != 0)
    return fail(err, "rename", dest);
  syncParent(dest);
  return true;
}

bool removePrivateDirectoryIfUnheld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool removed = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
      stillNamed(fd, path)) {
    const int listFd = ::dup(fd);
    if (DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
      while (const dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          ::unlinkat(fd, e->d_name, 0);
      ::closedir(dir);
    } else if (listFd >= 0) {
      ::close(listFd);
    }
    removed = ::rmdir(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

// --- Locks -----------------------------------------------------------------------

DirectoryLock::~DirectoryLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

DirectoryLock::Result DirectoryLock::lock(const std::string& dir,
                                          void (*waiting)(const std::string& dir),
                                          std::string* err) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    fail(err, "open", dir);
    return missing ? Result::kNoDirectory : Result::kFailed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool locked = false;
    if (errno == EWOULDBLOCK) {
      if (waiting != nullptr) waiting(dir);
      while (!(locked = ::flock(fd, LOCK_EX) == 0) && errno == EINTR) {
      }
    }
    if (!locked) {
      const Result result = cannotLock(errno) ? Result::kUnsupported : Result::kFailed;
      fail(err, "lock", dir);
      ::close(fd);
      return result;
    }
  }
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = fd;
  return Result::kLocked;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

FileLock::Result FileLock::tryLock(const std::string& path, std::string* err) {
  if (handle_ >= 0) return Result::kLocked;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    fail(err, "open", path);
    return Result::kFailed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    if (!busy) fail(err, "lock", path);
    ::close(fd);
    return busy ? Result::kBusy : Result::kFailed;
  }
  handle_ = fd;
  return Result::kLocked;
}

}  // namespace quorvane
