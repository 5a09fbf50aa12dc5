/*
 * Makes uniquely named scratch files, fills them through a gathering buffer, and reads them back
 * or renames them into place. A ScratchFile goes through create(), append(), finish() and then,
 * where wanted, takeOwnerOf() and install(); finish() passes the one handle from write_ to read_,
 * and the later steps work on it. With writeBehind(), full buffers go to a second thread through
 * Behind, whose mutex guards the exchange, while write_ and written_ belong to that thread until
 * it is joined. The two sweeps pick leftovers by the form of their names.
 */
#include "scratch_file.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "paths.h"
#include "temp_name.h"

namespace quorvane {

bool makeTemporary(const std::string& dir, TempKind kind, const MakeHeld& make, std::string* path,
                   FileHandle* file, std::string* err) {
  // Only a taken name leads to another attempt, with new random bytes; a failure of `make` ends
  // the loop with its own message in `err`.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<uint8_t, kTempRandomChars> random;
    if (!randomBytes(random)) {
      uint64_t x =
          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
          reinterpret_cast<uintptr_t>(&x);
      for (uint8_t& b : random) {
        // A linear congruential step; its top byte is taken because the low bits of such a
        // generator repeat after short periods.
        x = x * 6364136223846793005u + 1442695040888963407u;
        b = static_cast<uint8_t>(x >> 56);
      }
    }
    std::string name = joinPath({dir, kind == TempKind::kJournal         ? journalName(random)
                                      : kind == TempKind::kUpdateScratch ? updateScratchName(random)
                                                                         : temporaryName(random)});
    const Held made = make(name, file, err);
    if (made == Held::kHeld) {
      *path = std::move(name);
      return true;
    }
    if (made == Held::kFailed) return false;
  }
  *err = "open " + dir + ": no free temporary name";
  return false;
}

bool makePrivateDirectory(const std::string& parent, PrivateDirectory* dir, std::string* err) {
  auto makeDir = [dir](const std::string& path, FileHandle* file, std::string* e) {
    *file = kNoFile;
    return dir->create(path, e);
  };
  std::string path;
  FileHandle none = kNoFile;
  return makeTemporary(parent, TempKind::kUpdateScratch, makeDir, &path, &none, err);
}

bool ReadableFile::open(const std::string& path, std::string* err) {
  close();
  path_ = path;
  return openRegularFile(path, &file_, &size_, err);
}

void ReadableFile::adopt(FileHandle file, uint64_t size, const std::string& path) {
  // Adopting the handle already held must not close it; only the path and size are then renewed.
  if (file != file_) close();
  path_ = path;
  file_ = file;
  size_ = size;
}

void ReadableFile::close() {
  if (file_ != kNoFile) closeFile(file_);
  file_ = kNoFile;
}

bool ReadableFile::read(uint64_t offset, std::span<uint8_t> out, std::string* err) const {
  size_t got = 0;
  if (!readAt(file_, offset, out, &got, path_, err)) return false;
  if (got == out.size()) return true;
  *err = "read " + path_ + ": it changed while it was read";
  return false;
}

void removeStaleTemporaries(const std::string& dir, std::span<const DirEntry> entries) {
  for (const DirEntry& entry : entries)
    if (!entry.isDir && isTemporaryName(entry.name)) removeIfUnheld(joinPath({dir, entry.name}));
}

void removeStaleUpdateScratch(const std::string& dir, std::span<const DirEntry> entries) {
  for (const DirEntry& entry : entries) {
    if (!isUpdateScratchName(entry.name)) continue;
    const std::string path = joinPath({dir, entry.name});
    if (entry.isDir)
      removePrivateDirectoryIfUnheld(path);
    else
      removeIfUnheld(path);
  }
}

bool readThrough(const ReadableFile& file, const std::function<void(std::span<const uint8_t>)>& use,
                 std::string* err) {
  constexpr size_t kPiece = size_t{1} << 20;
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(kPiece, file.size())));
  // An empty file makes `piece` empty too, but the loop is then not entered, so a step of 0 can't
  // spin. A file of 2.5 MiB gives parts of 1, 1 and 0.5 MiB.
  for (uint64_t at = 0; at < file.size(); at += piece.size()) {
    const std::span<uint8_t> part(
        piece.data(), static_cast<size_t>(std::min<uint64_t>(kPiece, file.size() - at)));
    if (!file.read(at, part, err)) return false;
    // `part` lies in a buffer that the next read overwrites, so `use` must not keep the span.
    use(part);
  }
  return true;
}

// The pieces handed over to the writing thread, and what it says back.
struct ScratchFile::Behind {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> waiting;  // the next piece to write, when `handed`
  bool handed = false;
  std::vector<uint8_t> spare;  // a written piece's buffer, to fill again
  bool done = false;           // no more pieces come
  std::string failure;         // the first write's failure
  std::thread thread;
};

ScratchFile::ScratchFile() = default;

ScratchFile::~ScratchFile() {
  // The thread writes through write_, so it is joined before the handle is closed.
  if (behind_) endWritingBehind(false);
  if (write_ != kNoFile) closeFile(write_);
  read_.close();
  if (path_.empty() || installed_) return;
  if (in_ != nullptr)
    in_->removeFile(name_);
  else
    removeFilePatiently(path_);
}

bool ScratchFile::create(const std::string& dir, std::string* err) {
  auto createNew = [](const std::string& path, FileHandle* file, std::string* e) {
    return createHeld(path, file, path, e);
  };
  return makeTemporary(dir, TempKind::kTemporary, createNew, &path_, &write_, err);
}

bool ScratchFile::create(PrivateDirectory& dir, std::string* err) {
  auto createIn = [&](const std::string& path, FileHandle* file, std::string* e) {
    return dir.createFile(std::string(pathComponents(path).back()), file, e);
  };
  if (!makeTemporary(dir.path(), TempKind::kTemporary, createIn, &path_, &write_, err))
    return false;
  in_ = &dir;
  name_ = pathComponents(path_).back();
  return true;
}

void ScratchFile::writeBehind() {
  if (behind_ || write_ == kNoFile) return;
  behind_ = std::make_unique<Behind>();
  try {
    InterruptionsHeld held;  // they stay with the caller's thread
    behind_->thread = std::thread([this] { writeHandedOver(); });
  } catch (const std::exception&) {
    // A Behind without a thread must not stay: append() would hand pieces to nobody, and
    // endWritingBehind() would join a thread that never started.
    behind_.reset();  // written on the caller's thread, as before
  }
}

void ScratchFile::writeHandedOver() {
  Behind& b = *behind_;
  std::unique_lock<std::mutex> lock(b.mutex);
  for (;;) {
    b.changed.wait(lock, [&] { return b.handed || b.done; });
    if (!b.handed) return;
    std::vector<uint8_t> piece = std::move(b.waiting);
    // Cleared before the write, so that handOver() can leave the next piece while this one is on
    // its way to the disk.
    b.handed = false;
    const bool failedBefore = !b.failure.empty();
    lock.unlock();
    b.changed.notify_all();
    std::string err;
    // After a first failure later pieces are dropped unwritten and count as written, which keeps
    // the first message in b.failure.
    const bool written = failedBefore || writeOut(piece, &err);
    lock.lock();
    if (!written) b.failure = std::move(err);
    piece.clear();
    b.spare = std::move(piece);
    b.changed.notify_all();
  }
}

bool ScratchFile::handOver(std::string* err) {
  Behind& b = *behind_;
  std::unique_lock<std::mutex> lock(b.mutex);
  b.changed.wait(lock, [&] { return !b.handed || !b.failure.empty(); });
  // On failure gathered_ stays full, so a further append() adds nothing to it, comes back here and
  // fails again.
  if (!b.failure.empty()) {
    *err = b.failure;
    return false;
  }
  b.waiting = std::move(gathered_);
  b.handed = true;
  gathered_ = std::move(b.spare);
  b.spare = {};
  lock.unlock();
  b.changed.notify_all();
  return true;
}

// The writing thread gone: once the piece handed over is written
// (`drain`), or at once, that piece dropped. The first write's failure, ""
// where none failed.
std::string ScratchFile::endWritingBehind(bool drain) {
  Behind& b = *behind_;
  {
    std::unique_lock<std::mutex> lock(b.mutex);
    if (drain)
      b.changed.wait(lock, [&] { return !b.handed; });
    else
      b.handed = false;
    b.done = true;
  }
  b.changed.notify_all();
  // `handed` falls when the writer takes the piece, not when it has written it. The join is what
  // waits for the write, and it makes written_ visible to the caller's thread.
  b.thread.join();
  std::string failure = std::move(b.failure);
  behind_.reset();
  return failure;
}

bool ScratchFile::append(std::span<const uint8_t> data, std::string* err) {
  constexpr size_t kGather = size_t{256} << 10;
  if (behind_) {
    // Every byte copied: the caller's buffer is its own again on return.
    while (!data.empty()) {
      if (gathered_.capacity() < kGather) gathered_.reserve(kGather);
      const size_t n = std::min(data.size(), kGather - gathered_.size());
      gathered_.insert(gathered_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      data = data.subspan(n);
      if (gathered_.size() == kGather && !handOver(err)) return false;
    }
    return true;
  }
  // With 200 KiB gathered, 100 KiB more would pass 256 KiB: the 200 are written first, then the
  // 100 are gathered.
  if (gathered_.size() + data.size() > kGather) {
    if (!writeOut(gathered_, err)) return false;
    gathered_.clear();
  }
  // gathered_ is empty whenever this writes: either it was just flushed, or `data` alone filled
  // the sum to kGather. The direct write thus keeps the bytes in order.
  if (data.size() >= kGather) return writeOut(data, err);
  if (gathered_.capacity() == 0) gathered_.reserve(kGather);
  gathered_.insert(gathered_.end(), data.begin(), data.end());
  return true;
}

bool ScratchFile::writeOut(std::span<const uint8_t> data, std::string* err) {
  if (data.empty()) return true;
  if (!writeAll(write_, data, path_, err)) return false;
  // On its way to the disk already, so that finish() has little to wait for.
  startWriteback(write_, written_, data.size());
  written_ += data.size();
  return true;
}

bool ScratchFile::finish(std::string* err, bool durable) {
  // The writer is joined before the rest is written here, so the last, part-filled buffer follows
  // all the pieces handed over.
  if (behind_)
    if (std::string failure = endWritingBehind(true); !failure.empty()) {
      *err = std::move(failure);
      return false;
    }
  const bool flushed = writeOut(gathered_, err);
  gathered_ = {};
  if (!flushed) return false;
  const bool synced = !durable || syncFile(write_, path_, err);
  // Read back through the handle that wrote it: its name may be another's now.
  read_.adopt(write_, written_, path_);
  // Given up even when the sync failed: read_ owns the handle now, and the destructor would
  // otherwise close it twice.
  write_ = kNoFile;
  return synced;
}

bool ScratchFile::takeOwnerOf(const std::string& like, std::string* err) {
  return copyOwner(like, read_.handle(), path_, err);
}

bool ScratchFile::install(const std::string& dest, const unsigned* bits, std::string* err) {
  if (bits != nullptr && !setPermissionBits(read_.handle(), *bits, dest, err)) return false;
  // Permission bits and owner are set through the open handle, so both come before this close;
  // takeOwnerOf() can't follow install().
  read_.close();
  if (!(in_ != nullptr ? in_->moveOut(name_, dest, err) : replaceInUse(path_, dest, err)))
    return false;
  // Still false after a failed rename, so that the destructor removes the file.
  installed_ = true;
  return true;
}

}  // namespace quorvane
