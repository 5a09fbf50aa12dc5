// A published tree on disk as an object store holds it: each file by its
// key (its tree path), each marker directory as the key "<release>/<later>/".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "feed_layout.h"
#include "sha256.h"
#include "signature.h"

namespace quorvane {

// Which digests a file is read for.
struct Hashes {
  bool sha256 = true;
  bool blake2b = true;
  bool md5 = true;
};

struct LocalFile {
  std::string key;   // the tree path
  std::string path;  // on disk
  FeedPlace place;
  uint64_t size = 0;
  Sha256Digest sha256{};               // once hashed
  Blake2bDigest blake2b{};             // once hashed
  Md5Digest md5{};                     // once hashed: what a single PUT gives as its ETag
  Hashes hashed{false, false, false};  // which of them are known
};

struct LocalTree {
  std::vector<LocalFile> files;      // in key order
  std::vector<std::string> markers;  // "<release>/<later>/", in order
  std::vector<std::string> skipped;  // keys of what no feed holds, passed over
};

// Walks `dir`: the top's manifests and release directories, in each its
// files and marker directories, in each of those its files. Temporaries and
// journals of a publish are passed over unlisted. False with `why` when a
// directory can't be listed.
bool readLocalTree(const std::string& dir, LocalTree* tree, std::string* why);

// Reads `file` whole once, for the digests that `which` asks for once its
// size is known (every one by default).
bool hashLocalFile(LocalFile* file, std::string* why,
                   const std::function<Hashes(const LocalFile&)>& which = nullptr);

}  // namespace quorvane
