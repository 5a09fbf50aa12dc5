// A file of a feed (an image, a patch) fetched into a part file kept beside
// the update's state, so that a fetch cut off (a kill, a lost connection, a
// cancel) goes on where it stopped on the next run: the part is read back
// and hashed, the rest asked for by a range; a server that sends the whole
// file instead is read from the start, and so is one that has no more of
// it. The whole is hashed as one (its BLAKE2b-512, which its signature
// signs) and is checked by the caller before a byte of it is used; a part
// that fails its check is removed.
#pragma once

#include <cstdint>
#include <string>

#include "feed.h"
#include "scratch_file.h"
#include "sha256.h"

namespace quorvane {

// The part file for the file `treePath` of the release whose manifest has
// `manifestSha`, beside the state at `statePath`:
// "<state>.<16 hex digits>.part".
std::string partPathFor(const std::string& statePath, const std::string& treePath,
                        const Sha256Digest& manifestSha);

struct PartFetch {
  std::string path;       // the part file
  FeedFile file;          // as read; its blake2b is the whole file's
  uint64_t size = 0;      // of the whole file
  uint64_t kept = 0;      // of it, what an earlier run had fetched and this one used
  ReadableFile readable;  // the whole, once fetched: read from its start
};

// Fetches `treePath` of `feed` into the part at `path`: at most
// `how.maxBytes` in all, within `how.totalSeconds`, asking `how.keepGoing`
// (its sink and range are this call's own). False, with `err`, when the part
// can't be read or written; a feed's failure is in `part->file.problem`.
bool fetchIntoPart(const Feed& feed, const std::string& treePath, const std::string& path,
                   const FeedRead& how, PartFetch* part, std::string* err);

}  // namespace quorvane
