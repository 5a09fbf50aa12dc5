/*
 * Keeps what an update remembers of its target in a small text file of prefixed lines, and the
 * lock beside it. Reading prefers the current path and falls back to the legacy one; writing
 * builds a whole new file, installs it over the current path and only then removes the legacy one.
 * Neither takes the lock itself, so a caller that reads, decides and writes has to hold it from
 * lockState throughout.
 */
#include "update_state.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base64.h"
#include "paths.h"
#include "scratch_file.h"

namespace quorvane {

namespace {

constexpr uint64_t kMaxStateBytes = 64 << 10;

// A line's digits as a number of at most `max`.
std::optional<uint64_t> digitsOf(std::string_view digits, uint64_t max) {
  // At most 18 digits keep std::stoull from overflowing. Such a number is always below INT64_MAX,
  // so `max` matters only for the rollout place, where 4294967295 passes and 4294967296 is
  // refused.
  if (digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const uint64_t value = std::stoull(std::string(digits));
  if (value > max) return std::nullopt;
  return value;
}

// Whether `text` is a state file's: lines of "timestamp: " and digits, of
// "version: " and a name, of "sha256: " and Base64, of "rollout-place: "
// and digits, in any order.
bool parseState(const std::string& text, UpdateState* state) {
  // A last line without a newline ends at the text's size. Lines with another prefix are skipped,
  // and of a repeated line the last counts. On false, `state` may already be partly filled.
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = std::string_view(text).substr(at, end - at);
    if (line.starts_with("timestamp: ")) {
      // This `at` hides the loop's position only inside the branch; the step at the loop's end
      // uses the outer one.
      const std::optional<uint64_t> at = digitsOf(line.substr(11), INT64_MAX);
      if (!at) return false;
      state->signedAt = static_cast<int64_t>(*at);
    } else if (line.starts_with("rollout-place: ")) {
      const std::optional<uint64_t> place = digitsOf(line.substr(15), UINT32_MAX);
      if (!place) return false;
      state->place = static_cast<uint32_t>(*place);
    } else if (line.starts_with("version: ")) {
      state->version = line.substr(9);
    } else if (line.starts_with("sha256: ")) {
      std::vector<uint8_t> bytes;
      Sha256Digest digest{};
      // The length must match before the copy, which would otherwise run past the fixed-size
      // digest.
      if (!decodeBase64(line.substr(8), &bytes) || bytes.size() != digest.size()) return false;
      std::copy(bytes.begin(), bytes.end(), digest.begin());
      state->sha256 = digest;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

std::string defaultStatePath(const std::string& target) {
  // For /opt/app/tool this gives /opt/app/.tool.quorvane-state.
  const std::vector<std::string_view> names = pathComponents(target);
  const std::string name = names.empty() ? target : std::string(names.back());
  return joinPath({parentPath(target), "." + name + ".quorvane-state"});
}

std::string legacyStatePath(const std::string& target) {
  return target + ".quorvane-state";
}

bool readState(const std::string& path, const std::string& legacy, UpdateState* state,
               std::string* err) {
  bool isDir = false;
  std::string from = path;
  // With a file at neither path `state` is left as the caller passed it, so it should come in
  // freshly made.
  if (!statPath(path, &isDir, err)) {
    if (legacy.empty() || !statPath(legacy, &isDir, err)) return true;  // none yet
    from = legacy;
  }
  std::string text;
  if (!readSmallFile(from, kMaxStateBytes, &text, err)) return false;
  if (!parseState(text, state)) {
    *err = from + ": not a state file of quorvane-update's";
    return false;
  }
  state->atOldName = from == legacy;
  return true;
}

bool writeState(const std::string& path, const std::string& legacy, const UpdateState& state,
                std::string* err) {
  // Absent optional values get no line, so parseState leaves them unset when it reads the file
  // back.
  const std::string text =
      "timestamp: " + std::to_string(state.signedAt) + "\nversion: " + state.version + "\n" +
      (state.sha256 ? "sha256: " + base64(*state.sha256) + "\n" : "") +
      (state.place ? "rollout-place: " + std::to_string(*state.place) + "\n" : "");
  constexpr unsigned kStateBits = 0644;
  PrivateDirectory dir;
  ScratchFile file;
  // Stops at the first step that fails; the file at `path` is not touched before the install, the
  // last step.
  if (!makePrivateDirectory(parentPath(path), &dir, err) || !file.create(dir, err) ||
      !file.append({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, err) ||
      !file.finish(err) || !file.install(path, &kStateBits, err))
    return false;
  // Removed only after the install, so an interruption leaves at least one state. A leftover does
  // no harm, as readState looks at `path` first; the comparison keeps the file just written from
  // being deleted.
  if (!legacy.empty() && legacy != path) removeFile(legacy.c_str());
  return true;
}

bool lockState(const std::string& statePath, FileLock* lock, const std::function<bool()>& wait,
               bool* busy, std::string* err) {
  *busy = false;
  for (;;) {
    // Busy only leaves the switch and goes on to `wait`; a failure to lock returns with `busy`
    // still false, which tells it from giving up.
    switch (lock->tryLock(statePath + ".lock", err)) {
      case FileLock::Result::kLocked:
        return true;
      case FileLock::Result::kFailed:
        return false;
      case FileLock::Result::kBusy:
        break;
    }
    if (!wait()) {
      *busy = true;
      *err = "another update of this target is running (" + statePath + ".lock is held)";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace quorvane
