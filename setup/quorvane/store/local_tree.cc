/*
 * Lists a published directory tree into files, directory markers and skipped names, and hashes its
 * files on request. The walk sorts entries by name and place without opening files, so sizes and
 * digests stay unset until hashLocalFile() is called for a file. Either step returns false with
 * the reason in `why`.
 */
#include "local_tree.h"

#include "paths.h"
#include "scratch_file.h"
#include "sys.h"
#include "temp_name.h"
#include "utf8.h"

namespace quorvane {

namespace {

// Only files count: a directory with such a name is walked like any other.
bool isPublishLeftover(const DirEntry& e) {
  return !e.isDir && (isTemporaryName(e.name) || isJournalName(e.name));
}

// The files of the directory `key` (a tree path, "" for the top) and, above
// the last level, its directories walked in turn.
bool walk(const std::string& dir, const std::string& key, int depth, LocalTree* tree,
          std::string* why) {
  std::vector<DirEntry> entries;
  const std::string here = key.empty() ? dir : joinPath({dir, key});
  if (!listDirectory(here, &entries, why)) return false;
  for (const DirEntry& e : entries) {
    if (isPublishLeftover(e)) continue;
    const std::string child = key.empty() ? e.name : key + "/" + e.name;
    // A directory refused here is not entered, so its whole subtree shows up as one skipped entry.
    if (!plainNameReason(e.name).empty()) {
      tree->skipped.push_back(printable(child));
      continue;
    }
    if (e.isDir) {
      // For a/b/c, depth 0 enters a, depth 1 records the marker "a/b/" and enters it, and depth 2
      // takes the file c; a directory c is skipped unread.
      if (depth == 1) tree->markers.push_back(child + "/");
      if (depth < 2 && !walk(dir, child, depth + 1, tree, why)) return false;
      if (depth >= 2) tree->skipped.push_back(child + "/");
      continue;
    }
    LocalFile f;
    f.key = child;
    f.path = joinPath({dir, child});
    f.place = feedPlaceOf(child);
    if (f.place.kind == FeedFileKind::kOther) {
      tree->skipped.push_back(child);
      continue;
    }
    tree->files.push_back(std::move(f));
  }
  return true;
}

}  // namespace

bool readLocalTree(const std::string& dir, LocalTree* tree, std::string* why) {
  *tree = LocalTree{};
  return walk(dir, "", 0, tree, why);
}

bool hashLocalFile(LocalFile* file, std::string* why,
                   const std::function<Hashes(const LocalFile&)>& which) {
  ReadableFile in;
  if (!in.open(file->path, why)) return false;
  file->size = in.size();
  const Hashes want = which ? which(*file) : Hashes{};
  if (!want.sha256 && !want.blake2b && !want.md5) return true;
  Sha256 sha;
  Blake2b blake;
  Md5 md5;
  if (!readThrough(
          in,
          [&](std::span<const uint8_t> piece) {
            if (want.sha256) sha.update(piece);
            if (want.blake2b) blake.update(piece);
            if (want.md5) md5.update(piece);
          },
          why))
    return false;
  if (want.blake2b) file->blake2b = blake.finish();
  if ((want.sha256 && !sha.finish(&file->sha256, why)) ||
      (want.md5 && !md5.finish(&file->md5, why)))
    return false;
  // Set only once every wanted digest is finished, and merged so that digests from an earlier call
  // still count.
  file->hashed = {file->hashed.sha256 || want.sha256, file->hashed.blake2b || want.blake2b,
                  file->hashed.md5 || want.md5};
  return true;
}

}  // namespace quorvane
