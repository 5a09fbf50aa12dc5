// What an update keeps of a target between runs: the newest signature time
// accepted, the version installed and its SHA-256, and the installation's
// place in phased rollouts, in a small file of its own ("timestamp: ",
// "version: ", "sha256: " and "rollout-place: " lines; older versions
// wrote the first two, and read past the others); and the lock that lets
// one update of the target run at a time.
//
// The state's default is a hidden file beside the target
// (`<dir>/.<name>.quorvane-state`), out of a program directory's listing;
// one at the old default (`<target>.quorvane-state`) is still read, and gone
// once the new one is written. The lock is a file beside the state
// (`<state>.lock`), kept for locking alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sha256.h"
#include "sys.h"

namespace quorvane {

struct UpdateState {
  int64_t signedAt = 0;                // the newest signature time accepted; 0 for none
  std::string version;                 // the release installed; "" where none is known
  std::optional<Sha256Digest> sha256;  // of the file installed, where recorded
  // Drawn at random once, the first time a rollout asks for it: the
  // installation takes a release rolled out over a span after this many
  // 2^32nds of it.
  std::optional<uint32_t> place;
  bool atOldName = false;  // read from the old name: to be written anew
};

// The state's path for `target` when none is given, and the one older
// versions used.
std::string defaultStatePath(const std::string& target);
std::string legacyStatePath(const std::string& target);

// Reads the state at `path`, or where none is there at `legacy` (when not
// ""); a state that is nowhere is the empty one.
bool readState(const std::string& path, const std::string& legacy, UpdateState* state,
               std::string* err);

// Writes the state durably, as every file here is written: in a private
// directory beside it, synced, renamed; then removes `legacy` (when not "").
bool writeState(const std::string& path, const std::string& legacy, const UpdateState& state,
                std::string* err);

// Takes the lock of the state at `statePath`, asking `wait` every tenth of a
// second while another run holds it: false from it gives up, with `busy`
// set.
bool lockState(const std::string& statePath, FileLock* lock, const std::function<bool()>& wait,
               bool* busy, std::string* err);

}  // namespace quorvane
