// Bringing an installed binary up to date from a published feed: the
// manifest and its signature first; then the patch from the installed
// release where there is one, else the image; whatever is built must have
// the manifest's SHA-256 before it replaces the target.
//
// With public keys, every file used must carry a valid signature by one of
// them whose trusted comment names the file's own path: the manifest's no
// older than the newest accepted before (the state file), a patch's or an
// image's of the manifest's publish time. The state file records that time
// and the version installed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "feed.h"
#include "signature.h"
#include "update_state.h"

namespace quorvane {

// What an update is busy with when it reports progress.
enum class UpdateStage {
  kFetch = 1,       // fetching a patch or an image: bytes so far, of how many if known
  kBuild = 2,       // writing the new binary: bytes so far, of how many if known
  kCheck = 3,       // reading the manifest, the signatures, what an update would fetch
  kFetchImage = 4,  // fetching the image after a patch could not be used
};

// Told of the progress at least every quarter second while the update
// runs, waiting on a server or not; false cancels the update within that
// time. `total` is 0 where it isn't known.
using UpdateProgress = std::function<bool(UpdateStage stage, uint64_t done, uint64_t total)>;

struct UpdateSettings {
  Feed feed;
  std::string target;            // the binary to bring up to date
  std::string platform;          // as feeds name it: linux-amd64, windows-amd64, ...
  std::vector<PublicKey> keys;   // none: only SHA-256 is checked
  std::string installedVersion;  // "": the state's, or none
  std::string statePath;         // "": defaultStatePath(target)
  uint64_t maxSize = uint64_t{4} << 30;
  bool allowDowngrade = false;
  bool checkOnly = false;
  bool ignoreRollout = false;  // take a release a phased rollout holds back still
  UpdateProgress progress;     // may be empty
  std::string userAgent;       // the application's own token, before quorvane-update's; "" for none
  std::string feedName;        // with keys: the feed every signature must name; "" for any
  // The release a check reported: the update installs it or none.
  std::optional<std::pair<std::string, Sha256Digest>> expected;
};

enum class UpdateOutcome {
  kUpToDate,   // the target is the manifest's release, or the manifest holds it back
  kUpdated,    // it is now
  kAvailable,  // with checkOnly: an update is there
  kFailed,     // refused or failed; the target and the state are as they were
};

// Why an update failed.
enum class UpdateFailure {
  kNone,
  kRefused,      // a file of the feed failed a check: signature, version, size, SHA-256
  kStale,        // a refusal: the manifest's signature has expired
  kUnreachable,  // a file of the feed could not be fetched or read
  kLocal,        // the target, the state or a temporary beside them could not be read or written
  kCancelled,    // the progress callback said so
  kInvalid,      // a setting is none that can be used: the platform, a version, the feed's URL
  kMoved,        // the feed offers another release than the one `expected`
};

struct UpdateResult {
  UpdateOutcome outcome = UpdateOutcome::kFailed;
  UpdateFailure failure = UpdateFailure::kNone;
  std::string said;     // one line: what was done or found
  std::string problem;  // why it failed: the file and the reason
  std::string notice;   // a warning that does not stop it
  // What the manifest offers, once it was read and checked, and the release
  // found installed ("" where none was known).
  std::string version, description, previous;
  // With checkOnly and an update available: whether a patch will do it, and
  // the bytes to fetch for it (0 where the feed does not tell); once
  // updated, how it was done and the bytes fetched.
  bool byPatch = false;
  uint64_t fetchBytes = 0;
  Sha256Digest sha256{};  // the manifest's, once it was read and checked
  // The signed manifest says that the installed release (known, and before
  // the one named) must take this one: an update the application may insist on.
  bool critical = false;
  std::string criticalBelow;
  // Where the signed manifest holds the release back from this
  // installation (the outcome is kUpToDate then): the time its phased
  // rollout reaches it, or that the publisher halted the rollout.
  std::optional<int64_t> availableFrom;
  std::optional<int64_t> haltedAt;
  std::string installedPath;  // the file replaced, when kUpdated
};

// The platform this build runs on, named as feeds name it.
std::string hostPlatform();

UpdateResult runUpdate(const UpdateSettings& settings);

}  // namespace quorvane
