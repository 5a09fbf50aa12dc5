// The host interface on Linux and other POSIX systems.
#include "sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths.h"
#include "stop.h"
#include "temp_name.h"

namespace quorvane {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports the result, which for a written file is the last
  // chance to hear of a failed write.
  int close() {
    int rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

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

bool writeAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

// The temporaries the signal handler removes. A slot is claimed with the name
// before the file is created and marked ready once this process has created
// it, with the cleanup signals blocked in between, so the handler neither
// misses a file of ours nor removes one of another process's.
struct TempSlot {
  std::atomic<bool> used{false};
  std::atomic<bool> ready{false};
  char path[PATH_MAX];
};
TempSlot tempSlots[4];

int claimTempSlot(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < static_cast<int>(std::size(tempSlots)); ++i) {
    bool expected = false;
    if (!tempSlots[i].used.compare_exchange_strong(expected, true)) continue;
    std::memcpy(tempSlots[i].path, path.c_str(), path.size() + 1);
    return i;
  }
  return -1;
}

void markTempCreated(int slot) {
  if (slot >= 0) tempSlots[slot].ready.store(true, std::memory_order_release);
}

void releaseTempSlot(int slot) {
  if (slot < 0) return;
  tempSlots[slot].ready.store(false, std::memory_order_release);
  tempSlots[slot].used.store(false, std::memory_order_release);
}

extern "C" void removeTempsAndEnd(int sig) {
  for (TempSlot& slot : tempSlots)
    if (slot.ready.load(std::memory_order_acquire)) ::unlink(slot.path);
  ::signal(sig, SIG_DFL);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
  ::raise(sig);
  // Still running: this is process 1 of its pid namespace (a container without
  // an init), which the kernel does not end by a signal it does not handle.
  ::_exit(exitStatusForSignal(sig));
}

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Keeps the cleanup signals from the calling thread while in scope.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : kCleanupSignals) sigaddset(&block, sig);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// A temporary's name in `dir`.
std::string randomTempPath(const std::string& dir) {
  std::array<uint8_t, kTempRandomChars> random;
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    // No kernel randomness: the clock and the process id still make a clash
    // unlikely, and the exclusive create settles one that happens.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                 (static_cast<uint64_t>(::getpid()) << 16);
    for (uint8_t& b : random) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<uint8_t>(x >> 56);
    }
  }
  return joinPath({dir, temporaryName(random)});
}

}  // namespace

void installSignalCleanup() {
  struct sigaction action {};
  action.sa_handler = removeTempsAndEnd;
  sigemptyset(&action.sa_mask);
  for (int sig : kCleanupSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kCleanupSignals) ::sigaction(sig, &action, nullptr);
}

unsigned processorCount() {
  return std::max(1u, std::thread::hardware_concurrency());
}

std::thread startHelperThread(std::function<void()> body) {
  // The thread inherits the mask in force when it starts.
  SignalsBlocked blocked;
  return std::thread(std::move(body));
}

std::tm localTime(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  return local;
}

std::vector<std::string> processArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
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

InputFile::~InputFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Modification time in nanoseconds.
static int64_t modifiedNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool InputFile::open(const std::string& path, std::string* err) {
  path_ = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(err, "open", path);
  handle_ = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(err, "stat", path);
  regular_ = S_ISREG(st.st_mode);
  size_ = static_cast<uint64_t>(st.st_size);
  modifiedNs_ = modifiedNs(st);
  delivered_ = 0;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

bool InputFile::checkUnchanged(std::string* err) {
  if (!regular_) return true;
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(err, "stat", path_);
  if (static_cast<uint64_t>(st.st_size) == size_ && modifiedNs(st) == modifiedNs_ &&
      delivered_ == size_)
    return true;
  *err = "read " + path_ + ": file changed as we read it";
  return false;
}

bool InputFile::read(std::span<uint8_t> buf, size_t* got, std::string* err) {
  size_t used = 0;
  while (used < buf.size()) {
    ssize_t n = ::read(static_cast<int>(handle_), buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(err, "read", path_);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  *got = used;
  delivered_ += used;
  return true;
}

void FreeMemory::operator()(uint8_t* p) const {
  std::free(p);
}

PageBuffer allocatePages(size_t size) {
  constexpr size_t kHugePage = size_t{2} << 20;
  if (size < kHugePage) return PageBuffer(static_cast<uint8_t*>(std::malloc(size)));
  const size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(kHugePage, rounded));
  if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
  return PageBuffer(p);
}

bool statPath(const std::string& path, bool* isDir, std::string* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(err, "stat", path);
  *isDir = S_ISDIR(st.st_mode);
  return true;
}

bool listDirectory(const std::string& path, std::vector<DirEntry>* entries, std::string* err) {
  entries->clear();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(err, "open", path);
  int dirFd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(dirFd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries->push_back({std::string(name), isDir});
  }
  int readErrno = errno;
  ::closedir(dir);
  if (readErrno != 0) {
    errno = readErrno;
    return fail(err, "readdirent", path);
  }
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

bool makeDirectory(const std::string& path, std::string* err) {
  if (::mkdir(path.c_str(), kCreateMode) != 0 && errno != EEXIST) return fail(err, "mkdir", path);
  return true;
}

bool makeDirectoryAll(const std::string& path, std::string* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return fail(err, "mkdir", path);
  }
  std::string parent = parentPath(path);
  if (parent != path && parent != "." && !makeDirectoryAll(parent, err)) return false;
  if (::mkdir(path.c_str(), kCreateMode) != 0) {
    // Someone else may have made it in the meantime.
    int mkdirErrno = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    errno = mkdirErrno;
    return fail(err, "mkdir", path);
  }
  return true;
}

bool canOpen(const std::string& path, std::string* err) {
  Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd < 0) return fail(err, "open", path);
  return true;
}

DirectoryLock::~DirectoryLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool DirectoryLock::lock(const std::string& dir, void (*waiting)(const std::string& dir),
                         std::string* err) {
  Fd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (f.fd < 0) return fail(err, "open", dir);
  if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(err, "lock", dir);
    if (waiting != nullptr) waiting(dir);
    while (::flock(f.fd, LOCK_EX) != 0)
      if (errno != EINTR) return fail(err, "lock", dir);
  }
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = f.fd;
  f.fd = -1;
  return true;
}

void removeFile(const std::string& path) {
  ::unlink(path.c_str());
}

void PendingFile::discard() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  forgetTemp();
}

void PendingFile::forgetTemp() {
  temp_.clear();
  releaseTempSlot(slot_);
  slot_ = -1;
}

bool PendingFile::create(const std::string& dest, const std::string& tempDir, std::string* err) {
  discard();
  dest_ = dest;
  written_ = 0;

  // A replaced file keeps its bits; a new one gets kCreateMode less the umask,
  // which open() applies by itself.
  struct stat st;
  bool replacing = ::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode);

  // A name that exists belongs to someone else: draw another.
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string temp = randomTempPath(tempDir);
    slot_ = claimTempSlot(temp);
    SignalsBlocked held;  // so a signal finds the file created and its slot ready, or neither
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kCreateMode);
    if (fd >= 0) {
      temp_ = std::move(temp);
      markTempCreated(slot_);
    } else {
      const int openErrno = errno;
      forgetTemp();  // nothing was created
      errno = openErrno;
      if (errno != EEXIST) break;
    }
  }
  if (fd < 0) return fail(err, "open", dest);
  handle_ = fd;
  if (replacing && ::fchmod(fd, st.st_mode & 07777) != 0) return fail(err, "chmod", dest);
  return true;
}

bool PendingFile::append(std::span<const uint8_t> data, std::string* err) {
  const int fd = static_cast<int>(handle_);
  if (!writeAll(fd, data)) return fail(err, "write", dest_);
#ifdef SYNC_FILE_RANGE_WRITE
  // Linux: start the writeback now, so that the sync in finish() has little
  // to wait for. Elsewhere the sync does it all.
  ::sync_file_range(fd, static_cast<off_t>(written_), static_cast<off_t>(data.size()),
                    SYNC_FILE_RANGE_WRITE);
#endif
  written_ += data.size();
  return true;
}

bool PendingFile::finish(std::string* err) {
  Fd out(static_cast<int>(handle_));
  handle_ = -1;
  if (::fsync(out.fd) != 0) return fail(err, "sync", dest_);
  if (out.close() != 0) return fail(err, "close", dest_);
  return true;
}

bool PendingFile::commit(std::string* err) {
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) return fail(err, "rename", dest_);
  forgetTemp();
  // Make the new name durable too; a directory that can't be synced is no error.
  Fd dir(::open(parentPath(dest_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
  return true;
}

}  // namespace quorvane
