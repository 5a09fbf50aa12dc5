// Files published atomically: written under a temporary name beside their
// destination and renamed over it, so that a reader of the destination sees
// the old file or the new one, never a part of either.
//
// A temporary is ".quorvane-XXXXXXXXXXXX.tmp", the X random, created
// exclusively (another name is drawn when one exists) and held by this
// process while it lives (see createHeld() in sys.h), so that no other run
// takes or removes it. Its fixed length keeps it within the name limit
// whenever the destination's name is.
//
// Every live temporary of the process is listed where the interruption
// handler finds it: an interrupted run removes its temporaries before it
// ends, and puts back a replaced file that commit() kept aside. A temporary left by a run that was
// killed outright is held by nobody and is removed by removeStaleTemporaries().
//
// PendingFiles are created, committed and dropped on the main thread, the one
// that takes interruptions; append() may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sys.h"

namespace quorvane {

// A temporary of this process's own, listed for the interruption handler.
struct HeldTemporary {
  std::string path;
  FileHandle file = kNoFile;
  int slot = -1;  // where the handler finds `path`; -1 when the list was full
};

class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Removes the temporary unless it was committed, and the kept previous
  // file's extra name.
  ~PendingFile();

  // Creates the temporary, empty, in `tempDir`: the destination's directory,
  // or another one on the same file system when the destination's directory
  // does not exist yet. A replaced regular file keeps its permission bits
  // (but not setuid, setgid or sticky); a new file, or one that replaces a
  // link, gets kCreateMode less the umask.
  bool create(const std::string& dest, const std::string& tempDir, std::string* err);
  bool create(const std::string& dest, std::string* err);
  // Creates, empty, a file of this process's own in `dir` named like a
  // temporary but ending in ".journal", listed like one: it goes when this
  // object is dropped or the run is interrupted, and is never committed.
  bool createJournal(const std::string& dir, std::string* err);
  // Appends `data` to the temporary, and has the host start writing it to
  // the disk, so that finish() has little left to wait for.
  bool append(std::span<const uint8_t> data, std::string* err);
  // Syncs the temporary to the disk.
  bool finish(std::string* err);

  // What commit() does with the file it replaces.
  enum class Previous {
    kDrop,  // it is gone
    kKeep,  // kept under a further name until this object is dropped, for restorePrevious()
  };
  // Gives the file that commit() will replace a further name now, held like
  // a temporary; what commit(err, Previous::kKeep) does first otherwise.
  // False when nothing is kept: there is no such file, or no link can be made.
  bool keepPrevious();
  // Renames the finished temporary over the destination. Error texts name
  // the destination, never the temporary. A file kept by keepPrevious() is
  // kept whatever `previous` says.
  bool commit(std::string* err, Previous previous = Previous::kDrop);
  // After commit(err, Previous::kKeep): puts the file that the commit replaced
  // back in place. With no file there before, there is nothing to put back
  // and the new one stays.
  bool restorePrevious(std::string* err);
  const std::string& destination() const { return dest_; }
  // Whether commit() kept a file that restorePrevious() can put back.
  bool keptPrevious() const { return !previous_.path.empty(); }
  // The further name of the kept file; "" when none is kept.
  const std::string& keptPath() const { return previous_.path; }
  // After commit(err, Previous::kKeep): the file that the commit replaced
  // is gone for good. Until then an interruption puts it back.
  void dropPrevious();

 private:
  void discard();

  std::string dest_;
  HeldTemporary temp_;
  HeldTemporary previous_;
  uint64_t written_ = 0;
};

// Has an interruption remove every live temporary before the process ends.
void installTemporaryCleanup();

}  // namespace quorvane
