// What quorvane-feed's commands are given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signature.h"
#include "store_settings.h"

namespace quorvane {

// Exit statuses.
inline constexpr int kFeedDone = 0;
inline constexpr int kFeedRefused = 1;  // the bucket or the tree is not as it may be; or a failure
inline constexpr int kFeedUsage = 2;

struct FeedSettings {
  std::string dir;
  StoreAddress address;
  StoreSettings store;
  std::vector<PublicKey> keys;  // every file must be signed by one of them; none: no check
  unsigned jobs = 4;
  bool allowDowngrade = false;
  bool dryRun = false;
  unsigned images = 0;  // pull: the images of this many newest releases, per platform
};

// Whether `sigText` is a sound signature of the file at `key` whose
// BLAKE2b-512 is `digest` by one of `keys`; the last reason why not in `why`.
bool signedByOneOf(const std::vector<PublicKey>& keys, std::string_view sigText,
                   const Blake2bDigest& digest, std::string_view key, std::string* why);

}  // namespace quorvane
