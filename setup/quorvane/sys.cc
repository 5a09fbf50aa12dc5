// What the host interface does the same way on every host.
#include "sys.h"

#include "paths.h"
#include "temp_name.h"

namespace quorvane {

// Builds whole-file writes and the sweep of leftover temporaries from calls that each host
// implements. Data goes to a temporary first, and the destination changes only at commit(); what
// was not committed is discarded here.
PendingFile::~PendingFile() {
  discard();
}

// Beside the destination means on the same file system, which commit()'s rename needs.
bool PendingFile::create(const std::string& dest, std::string* err) {
  return create(dest, parentPath(dest), err);
}

bool PendingFile::write(const std::string& dest, std::span<const uint8_t> data, std::string* err) {
  const std::span<const uint8_t> parts[] = {data};
  return write(dest, parts, err);
}

bool PendingFile::write(const std::string& dest, std::span<const std::span<const uint8_t>> parts,
                        std::string* err) {
  // After a failure the temporary stays until the destructor or the next create() discards it.
  if (!create(dest, err)) return false;
  for (std::span<const uint8_t> part : parts)
    if (!append(part, err)) return false;
  return finish(err);
}

void removeStaleTemporaries(const std::string& dir) {
  std::vector<DirEntry> entries;
  std::string err;
  if (listDirectory(dir, &entries, &err)) removeStaleTemporaries(dir, entries);
}

void removeStaleTemporaries(const std::string& dir, std::span<const DirEntry> entries) {
  for (const DirEntry& entry : entries)
    if (!entry.isDir && isTemporaryName(entry.name)) removeFile(joinPath({dir, entry.name}));
}

bool writeFileAtomic(const std::string& dest, std::span<const std::span<const uint8_t>> parts,
                     std::string* err) {
  PendingFile file;
  // A failed write skips the commit, so `dest` keeps its old content.
  return file.write(dest, parts, err) && file.commit(err);
}

}  // namespace quorvane
