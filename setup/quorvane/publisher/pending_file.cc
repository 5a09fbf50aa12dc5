#include "pending_file.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <utility>

#include "paths.h"
#include "scratch_file.h"

namespace quorvane {

namespace {

// The live temporaries, for the interruption handler, which may run at any
// moment on the main thread (POSIX) or on a thread of its own (Windows). A
// slot is claimed and filled, and its file created, under InterruptionsHeld,
// and only then marked ready: the handler sees a file of ours, or nothing,
// never a name that another process may own. Paths too long for a slot are
// not listed; they would be of no use to the host's calls anyway.
struct TempSlot {
  std::atomic<bool> used{false};
  std::atomic<bool> ready{false};
  // A replaced file kept aside while what replaced it may still have to go
  // back: an interruption puts it back at `restoreTo` rather than remove it.
  std::atomic<bool> restore{false};
  char path[4096];
  char restoreTo[4096];
};
// A publish holds a temporary for each file it writes (the manifest, the
// image, a patch for each earlier release it patches from, and a signature
// for each) and keeps aside each file that one replaces until the manifest
// is in place; one that finds no free slot is left for the next run to sweep.
TempSlot tempSlots[32];

int claimSlot(const std::string& path) {
  if (path.size() >= sizeof TempSlot::path) return -1;
  for (int i = 0; i < static_cast<int>(std::size(tempSlots)); ++i) {
    bool expected = false;
    if (!tempSlots[i].used.compare_exchange_strong(expected, true)) continue;
    std::memcpy(tempSlots[i].path, path.c_str(), path.size() + 1);
    return i;
  }
  return -1;
}

void releaseSlot(int slot) {
  if (slot < 0) return;
  tempSlots[slot].ready.store(false, std::memory_order_release);
  tempSlots[slot].restore.store(false, std::memory_order_release);
  tempSlots[slot].used.store(false, std::memory_order_release);
}

void removeLiveTemporaries() {
  for (TempSlot& slot : tempSlots) {
    if (!slot.ready.load(std::memory_order_acquire)) continue;
    // Put back; where the name still held the same file, the rename leaves
    // both names, and the removal takes the extra one. One that can't be put
    // back stays, rather than be lost.
    if (slot.restore.load(std::memory_order_acquire) && !renameFile(slot.path, slot.restoreTo))
      continue;
    removeFile(slot.path);
  }
}

// Makes a held file under a fresh temporary name in `dir` with `make`, and
// lists it for the interruption handler.
bool holdTemporary(const std::string& dir, const MakeHeld& make, HeldTemporary* temp,
                   std::string* err, bool journal = false) {
  int slot = -1;
  auto listed = [&](const std::string& path, FileHandle* file, std::string* e) {
    InterruptionsHeld held;
    slot = claimSlot(path);
    const Held made = make(path, file, e);
    if (made == Held::kHeld && slot >= 0)
      tempSlots[slot].ready.store(true, std::memory_order_release);
    if (made != Held::kHeld) releaseSlot(std::exchange(slot, -1));
    return made;
  };
  std::string path;
  FileHandle file = kNoFile;
  if (!makeTemporary(dir, journal ? TempKind::kJournal : TempKind::kTemporary, listed, &path, &file,
                     err))
    return false;
  *temp = {std::move(path), file, slot};
  return true;
}

// Closes the temporary's file and forgets it; removes the file first unless
// it was renamed (`renamed`).
void dropTemporary(HeldTemporary* temp, bool renamed) {
  if (temp->path.empty()) return;
  InterruptionsHeld held;
  if (!renamed) removeFilePatiently(temp->path);
  if (temp->file != kNoFile) closeFile(temp->file);
  releaseSlot(temp->slot);
  *temp = {};
}

}  // namespace

PendingFile::~PendingFile() {
  discard();
  dropTemporary(&previous_, false);
}

void PendingFile::discard() {
  dropTemporary(&temp_, false);
}

bool PendingFile::create(const std::string& dest, std::string* err) {
  return create(dest, parentPath(dest), err);
}

bool PendingFile::create(const std::string& dest, const std::string& tempDir, std::string* err) {
  discard();
  dropTemporary(&previous_, false);
  dest_ = dest;
  written_ = 0;
  auto createNew = [&dest](const std::string& path, FileHandle* file, std::string* e) {
    return createHeld(path, file, dest, e);
  };
  if (!holdTemporary(tempDir, createNew, &temp_, err)) return false;
  // A replaced file keeps its permission bits, but never setuid, setgid or
  // sticky: whoever could plant the old file must not hand them to ours. A
  // new file, and one that replaces a link, gets kCreateMode less the umask,
  // which the host applies by itself.
  unsigned bits = 0;
  if (permissionBits(dest, &bits) && !setPermissionBits(temp_.file, bits & 0777, dest, err)) {
    discard();
    return false;
  }
  return true;
}

bool PendingFile::createJournal(const std::string& dir, std::string* err) {
  discard();
  dropTemporary(&previous_, false);
  written_ = 0;
  auto createNew = [this](const std::string& path, FileHandle* file, std::string* e) {
    dest_ = path;
    return createHeld(path, file, path, e);
  };
  return holdTemporary(dir, createNew, &temp_, err, true);
}

bool PendingFile::append(std::span<const uint8_t> data, std::string* err) {
  if (!writeAll(temp_.file, data, dest_, err)) return false;
  startWriteback(temp_.file, written_, data.size());
  written_ += data.size();
  return true;
}

bool PendingFile::finish(std::string* err) {
  return syncFile(temp_.file, dest_, err);
}

bool PendingFile::keepPrevious() {
  if (!previous_.path.empty()) return true;
  // A further name for the file about to be replaced, held like a
  // temporary, so that restorePrevious() can put it back. A destination
  // that does not exist yet has nothing to keep; a file system without
  // links keeps nothing either.
  auto link = [this](const std::string& path, FileHandle* file, std::string* e) {
    return linkHeld(dest_, path, file, e);
  };
  std::string linkErr;
  return holdTemporary(parentPath(dest_), link, &previous_, &linkErr);
}

bool PendingFile::commit(std::string* err, Previous previous) {
  if (previous == Previous::kKeep) keepPrevious();
  // From now on an interruption puts the replaced file back; marked before
  // the rename, so that no moment after it finds the kept file taken for a
  // mere temporary. Before the rename both names hold the same file, and
  // putting it back changes nothing.
  if (previous_.slot >= 0 && dest_.size() < sizeof TempSlot::restoreTo) {
    InterruptionsHeld held;
    TempSlot& slot = tempSlots[previous_.slot];
    std::memcpy(slot.restoreTo, dest_.c_str(), dest_.size() + 1);
    slot.restore.store(true, std::memory_order_release);
  }
  if (!replaceFile(temp_.path, dest_, err)) return false;
  dropTemporary(&temp_, true);
  return true;
}

void PendingFile::dropPrevious() {
  dropTemporary(&previous_, false);
}

bool PendingFile::restorePrevious(std::string* err) {
  if (previous_.path.empty()) return true;
  if (!replaceFile(previous_.path, dest_, err)) return false;
  dropTemporary(&previous_, true);
  return true;
}

void installTemporaryCleanup() {
  installInterruptCleanup(removeLiveTemporaries);
}

}  // namespace quorvane
