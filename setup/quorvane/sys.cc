#include "sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

void printTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Reads from `fd` until end of file into `data`, starting with room for
// `sizeHint` bytes and doubling when the input turns out to be longer.
bool readAll(int fd, size_t sizeHint, std::vector<uint8_t>* data) {
  // One byte more than the hint, so an input of exactly that size ends with a
  // read of zero bytes and no growth.
  data->resize(std::max(sizeHint + 1, size_t{1} << 16));
  size_t used = 0;
  for (;;) {
    if (used == data->size()) data->resize(data->size() * 2);
    ssize_t n = ::read(fd, data->data() + used, data->size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      data->resize(used);
      return false;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data->resize(used);
  return true;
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

}  // namespace

std::string errorText(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(errnum);
  return text;
}

void printOut(std::string_view text) {
  printTo(stdout, text);
}
void printErr(std::string_view text) {
  printTo(stderr, text);
}

void writeErr(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool readFile(const std::string& path, std::vector<uint8_t>* data, std::string* err) {
  data->clear();
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail(err, "open", path);
  struct stat st;
  size_t sizeHint = 0;
  if (::fstat(in.fd, &st) == 0 && S_ISREG(st.st_mode)) sizeHint = static_cast<size_t>(st.st_size);
  if (!readAll(in.fd, sizeHint, data)) return fail(err, "read", path);
  return true;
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
  if (temp_.empty()) return;
  ::unlink(temp_.c_str());
  temp_.clear();
}

bool PendingFile::write(const std::string& dest, std::span<const uint8_t> data, std::string* err) {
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
    temp_.clear();
    errno = openErrno;
    return fail(err, "open", dest);
  }
  if (replacing && ::fchmod(out.fd, st.st_mode & 07777) != 0) return fail(err, "chmod", dest);
  if (!writeAll(out.fd, data)) return fail(err, "write", dest);
  if (::fsync(out.fd) != 0) return fail(err, "sync", dest);
  if (out.close() != 0) return fail(err, "close", dest);
  return true;
}

bool PendingFile::commit(std::string* err) {
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) return fail(err, "rename", dest_);
  temp_.clear();
  // Make the new name durable too; a directory that can't be synced is no error.
  Fd dir(::open(parentOf(dest_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
  return true;
}

bool writeFileAtomic(const std::string& dest, std::span<const uint8_t> data, std::string* err) {
  PendingFile file;
  return file.write(dest, data, err) && file.commit(err);
}

}  // namespace quorvane
