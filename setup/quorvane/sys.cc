#include "sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths.h"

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

// The directory part of a cleaned path ("." when it has none).
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind(kPathSeparator);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return std::string(1, kPathSeparator);
  return path.substr(0, slash);
}

// The temporaries the signal handler removes. A slot is claimed before its
// file is created and freed after the file is renamed or removed, so the
// handler may find a name that does not exist, which is harmless, but never
// misses a file.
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
    tempSlots[i].ready.store(true, std::memory_order_release);
    return i;
  }
  return -1;
}

void releaseTempSlot(int slot) {
  if (slot < 0) return;
  tempSlots[slot].ready.store(false, std::memory_order_release);
  tempSlots[slot].used.store(false, std::memory_order_release);
}

extern "C" void removeTempsAndEnd(int sig) {
  const int savedErrno = errno;
  for (TempSlot& slot : tempSlots)
    if (slot.ready.load(std::memory_order_acquire)) ::unlink(slot.path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = savedErrno;
}

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void installSignalCleanup() {
  struct sigaction action {};
  action.sa_handler = removeTempsAndEnd;
  sigemptyset(&action.sa_mask);
  for (int sig : kCleanupSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kCleanupSignals) ::sigaction(sig, &action, nullptr);
}

ScopedSignalBlock::ScopedSignalBlock() {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : kCleanupSignals) sigaddset(&block, sig);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_);
}

ScopedSignalBlock::~ScopedSignalBlock() {
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

std::string errorText(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(errnum);
  return text;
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
  if (fd_ >= 0) ::close(fd_);
}

bool InputFile::open(const std::string& path, std::string* err) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return fail(err, "open", path);
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

bool InputFile::read(std::span<uint8_t> buf, size_t* got, std::string* err) {
  size_t used = 0;
  while (used < buf.size()) {
    ssize_t n = ::read(fd_, buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(err, "read", path_);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  *got = used;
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
  if (::mkdir(path.c_str(), kCreateMode) != 0) return fail(err, "mkdir", path);
  return true;
}

bool makeDirectoryAll(const std::string& path, std::string* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return fail(err, "mkdir", path);
  }
  std::string parent = parentOf(path);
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
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return fail(err, "open", path);
  return true;
}

PendingFile::~PendingFile() {
  discard();
}

void PendingFile::discard() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  forgetTemp();
}

void PendingFile::forgetTemp() {
  temp_.clear();
  releaseTempSlot(slot_);
  slot_ = -1;
}

bool PendingFile::write(const std::string& dest, std::span<const uint8_t> data, std::string* err) {
  const std::span<const uint8_t> parts[] = {data};
  return write(dest, parts, err);
}

bool PendingFile::write(const std::string& dest, std::span<const std::span<const uint8_t>> parts,
                        std::string* err) {
  discard();
  dest_ = dest;
  std::string dir = parentOf(dest);
  std::string base = dest.substr(dest.rfind(kPathSeparator) + 1);
  std::string temp = joinPath({dir, "." + base + "." + std::to_string(::getpid()) + ".tmp"});

  // A replaced file keeps its bits; a new one gets kCreateMode less the umask,
  // which open() applies by itself.
  struct stat st;
  bool replacing = ::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode);

  temp_ = temp;
  slot_ = claimTempSlot(temp);
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = ::open(temp.c_str(), flags, kCreateMode);
  if (fd < 0 && errno == EEXIST) {
    // Left behind by an earlier process that had the same id.
    ::unlink(temp.c_str());
    fd = ::open(temp.c_str(), flags, kCreateMode);
  }
  Fd out(fd);
  if (out.fd < 0) {
    int openErrno = errno;
    forgetTemp();  // nothing was created
    errno = openErrno;
    return fail(err, "open", dest);
  }
  if (replacing && ::fchmod(out.fd, st.st_mode & 07777) != 0) return fail(err, "chmod", dest);
  for (std::span<const uint8_t> part : parts)
    if (!writeAll(out.fd, part)) return fail(err, "write", dest);
  if (::fsync(out.fd) != 0) return fail(err, "sync", dest);
  if (out.close() != 0) return fail(err, "close", dest);
  return true;
}

bool PendingFile::commit(std::string* err) {
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) return fail(err, "rename", dest_);
  forgetTemp();
  // Make the new name durable too; a directory that can't be synced is no error.
  Fd dir(::open(parentOf(dest_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
  return true;
}

bool writeFileAtomic(const std::string& dest, std::span<const std::span<const uint8_t>> parts,
                     std::string* err) {
  PendingFile file;
  return file.write(dest, parts, err) && file.commit(err);
}

}  // namespace quorvane
