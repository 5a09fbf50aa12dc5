// What the host interface does the same way on every host, over its calls.
#include "sys.h"

#include <algorithm>

#include "paths.h"

namespace quorvane {

// Wraps the single host calls in the loops and checks that callers would otherwise repeat. File
// contents flow from openRegularFile() through readFull(), which repeats readSome(), into
// readSmallFile()'s text. The two path walks go opposite ways: linkLeadingOutside() down from the
// root, makeDirectoryAll() up to a directory that exists, creating on the way back.
bool listDirectory(const std::string& path, std::vector<DirEntry>* entries, std::string* err) {
  if (!readDirectory(path, entries, err)) return false;
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

bool readFull(FileHandle file, std::span<uint8_t> buf, size_t* got, const std::string& name,
              std::string* err) {
  size_t used = 0;
  while (used < buf.size()) {
    size_t n = 0;
    if (!readSome(file, buf.subspan(used), &n, name, err)) return false;
    // The end of the input is no failure: the result is true with a short `got`, which the caller
    // must compare.
    if (n == 0) break;
    used += n;
  }
  *got = used;
  return true;
}

bool readSmallFile(const std::string& path, uint64_t limit, std::string* text, std::string* err) {
  FileHandle file = kNoFile;
  uint64_t size = 0;
  if (!openRegularFile(path, &file, &size, err)) return false;
  bool ok = size <= limit;
  if (!ok) *err = "larger than " + std::to_string(limit) + " bytes";
  size_t got = 0;
  if (ok) {
    text->resize(size);
    ok = readFull(file, {reinterpret_cast<uint8_t*>(text->data()), text->size()}, &got, path, err);
  }
  // A file that shrank after opening ends early, say at 60 of 100 bytes.
  if (ok && got != size) {
    *err = "changed while it was read";
    ok = false;
  }
  closeFile(file);
  return ok;
}

std::string linkLeadingOutside(const std::string& root, std::string_view rel) {
  std::string walked;
  for (const std::string_view part : pathComponents(rel)) {
    walked = joinPath({walked, part});
    const std::string path = joinPath({root, walked});
    // For "a/b", root/a is tested before root/a/b, so the outermost offending link is returned.
    if (isLink(path) && resolvesOutside(root, walked)) return path;
    bool isDir = false;
    std::string err;
    if (!statPath(path, &isDir, &err) || !isDir) break;
  }
  return "";
}

bool makeDirectory(const std::string& path, std::string* err) {
  bool exists = false;
  // `err` may hold a text even on success, when the entry already existed.
  return createDirectory(path, &exists, err) || exists;
}

bool makeDirectoryAll(const std::string& path, std::string* err) {
  bool isDir = false;
  std::string statErr;
  if (statPath(path, &isDir, &statErr) && isDir) return true;
  const std::string parent = parentPath(path);
  // The recursion ends at "." or at a path that is its own parent.
  if (parent != path && parent != "." && !makeDirectoryAll(parent, err)) return false;
  bool exists = false;
  if (createDirectory(path, &exists, err)) return true;
  // Someone else may have made it in the meantime.
  return exists && statPath(path, &isDir, &statErr) && isDir;
}

}  // namespace quorvane
