// The C interface of the client: a handle that holds an update's settings
// and what its last call found, over runUpdate(). No exception crosses it.
#include "quorvane_update.h"

#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "paths.h"
#include "sys.h"
#include "update.h"

// A handle keeps three kinds of state with different lifetimes. `settings` gathers what the
// setters write and lasts for all later calls; `last` is replaced whole by each check or apply, so
// the accessors describe one call and not a mixture of several; `offered`, `installed` and `self`
// carry facts from one call to the next. The text accessors return pointers straight into these
// strings, so assigning a field ends the life of the text handed out before.
struct quorvane_update {
  quorvane::UpdateSettings settings;
  quorvane::UpdateResult last;
  // What the last check found, for the apply after it to install.
  std::optional<std::pair<std::string, quorvane::Sha256Digest>> offered;
  std::string installed;  // the file the last apply installed
  std::string self;       // the running program's file, once an apply replaced it
  // Null means no reports; `user` is passed back to the callback untouched and is never freed
  // here.
  quorvane_update_progress_fn progress = nullptr;
  void* user = nullptr;
};

namespace quorvane {
namespace {

// Runs `body` on a handle, turning a null handle and a failed allocation
// into their results.
template <typename Body>
int guarded(quorvane_update* u, const Body& body) {
  // Tested before `body` runs, so the lambdas passed in may use `u` without a test of their own.
  if (u == nullptr) return QUORVANE_UPDATE_INVALID;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // The earlier results are dropped first, so no accessor shows them beside this error.
    u->last = {};
    u->last.problem = "out of memory";
    return QUORVANE_UPDATE_NO_MEMORY;
  } catch (const std::exception& e) {
    // What the host refused (a thread, a lock) where nothing stood in for it.
    u->last = {};
    // Building this message allocates, and an exception thrown inside a handler is not caught by
    // the other handlers of the same try. Without this inner try, a second allocation failure
    // would leave through the C interface.
    try {
      u->last.problem = std::string("the system refused: ") + e.what();
    } catch (const std::bad_alloc&) {
      return QUORVANE_UPDATE_NO_MEMORY;
    }
    return QUORVANE_UPDATE_LOCAL_ERROR;
  }
}

// Sets a text setting; a null text is invalid.
int setText(quorvane_update* u, const char* text, std::string quorvane::UpdateSettings::*field) {
  // The pointer to member picks the field, so one function serves the platform, the installed
  // version and the state file. It reaches only direct members of UpdateSettings, which is why the
  // CA file, inside `feed`, has a setter of its own.
  return guarded(u, [&]() -> int {
    if (text == nullptr) return QUORVANE_UPDATE_INVALID;
    u->settings.*field = text;
    return QUORVANE_UPDATE_OK;
  });
}

// Folds an outcome and, for a failed one, its failure into one C result. Only kFailed leaves the
// first switch, so `failure` counts for nothing when the call succeeded. Neither switch has a
// default, which lets a compiler warn about an enumerator added later and not handled here.
int resultOf(const UpdateResult& r) {
  switch (r.outcome) {
    case UpdateOutcome::kUpToDate:
    case UpdateOutcome::kUpdated:
      return QUORVANE_UPDATE_OK;
    case UpdateOutcome::kAvailable:
      return QUORVANE_UPDATE_AVAILABLE;
    case UpdateOutcome::kFailed:
      break;
  }
  switch (r.failure) {
    case UpdateFailure::kRefused:
    // A stale feed shares the result of a refused file; quorvane_update_feed_stale() tells them
    // apart by reading `failure` itself.
    case UpdateFailure::kStale:
      return QUORVANE_UPDATE_REFUSED;
    case UpdateFailure::kUnreachable:
      return QUORVANE_UPDATE_UNREACHABLE;
    case UpdateFailure::kCancelled:
      return QUORVANE_UPDATE_CANCELLED;
    case UpdateFailure::kInvalid:
      return QUORVANE_UPDATE_INVALID;
    case UpdateFailure::kMoved:
      return QUORVANE_UPDATE_FEED_CHANGED;
    case UpdateFailure::kLocal:
    // A failed outcome that names no failure still has to be an error, so it falls to the local
    // one.
    case UpdateFailure::kNone:
      break;
  }
  return QUORVANE_UPDATE_LOCAL_ERROR;
}

// The common path of check and apply: clear the last results, copy the settings, settle the
// target, run, then keep what the next call needs.
int run(quorvane_update* u, const char* target, bool checkOnly) {
  return guarded(u, [&]() -> int {
    // Cleared before the target is looked for, so the early return below leaves only its own
    // problem text and no version from an earlier call.
    u->last = {};
    // A copy, so that this call's target, mode, expected release and callback don't stay behind in
    // the handle's settings.
    UpdateSettings s = u->settings;
    s.checkOnly = checkOnly;
    std::string err;
    if (target != nullptr) {
      s.target = target;
    } else if (!u->self.empty()) {
      s.target = u->self;  // replaced by this process already
    } else if (!executablePath(&s.target, &err)) {
      u->last.problem = "the running program's own file: " + err;
      return QUORVANE_UPDATE_INVALID;
    }
    // The exchange takes the offer out of the handle, so a check binds one apply. Say a check
    // found 1.3: the next apply gets 1.3 and its SHA-256 as `expected`, and an apply after that,
    // with no check between, gets none. A return above, for want of a target, leaves the offer in
    // place.
    if (!checkOnly) s.expected = std::exchange(u->offered, std::nullopt);
    if (u->progress != nullptr) {
      s.progress = [u](UpdateStage stage, uint64_t done, uint64_t total) {
        // The sense is turned round here: the C callback returns non-zero to cancel, while the
        // inner one returns true to go on. A callback's 1 gives 1 == 0, false, which stops the
        // update. The stage is passed as its bare number, so UpdateStage must keep the values of
        // quorvane_update_stage.
        return u->progress(u->user, static_cast<int>(stage), done, total) == 0;
      };
    }
    u->last = runUpdate(s);
    // A check that finds no update, or fails, also drops an older offer, so a later apply isn't
    // held to a release from a check before it.
    if (checkOnly)
      u->offered = u->last.outcome == UpdateOutcome::kAvailable
                       ? std::optional(std::pair(u->last.version, u->last.sha256))
                       : std::nullopt;
    // A check leaves `installed` alone, so a program can still be restarted into what an apply
    // installed before that check.
    if (!checkOnly) u->installed = u->last.installedPath;
    if (target == nullptr && !u->installed.empty()) u->self = u->installed;
    return resultOf(u->last);
  });
}

}  // namespace
}  // namespace quorvane

using quorvane::guarded;

extern "C" {

// The version compiled into the library; a caller can compare it with the macro of the header it
// was built with to notice that the two differ.
const char* quorvane_update_version(void) {
  return QUORVANE_UPDATE_VERSION_STRING;
}

quorvane_update* quorvane_update_new(const char* feed) {
  if (feed == nullptr) return nullptr;
  try {
    // Owned by the unique_ptr while the assignments below can still throw, so a failure there
    // frees the half-filled handle.
    auto u = std::make_unique<quorvane_update>();
    u->settings.feed.root = feed;
    u->settings.platform = quorvane::hostPlatform();
    return u.release();  // the caller's, until quorvane_update_free()
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void quorvane_update_free(quorvane_update* u) {
  // The handle is deleted as `owned` goes out of scope; a null one is left alone, as by free().
  const std::unique_ptr<quorvane_update> owned(u);
}

int quorvane_update_set_platform(quorvane_update* u, const char* platform) {
  // A platform names files of the feed: one plain name.
  if (platform == nullptr || *platform == '\0' || !quorvane::plainNameReason(platform).empty())
    return QUORVANE_UPDATE_INVALID;
  return quorvane::setText(u, platform, &quorvane::UpdateSettings::platform);
}

int quorvane_update_add_key(quorvane_update* u, const char* key) {
  return guarded(u, [&]() -> int {
    if (key == nullptr) return QUORVANE_UPDATE_INVALID;
    // The key as text, or the file that holds it.
    quorvane::PublicKey parsed;
    std::string why;
    // A key that can't be read leaves the keys added before it in force, and the reason replaces
    // the results of the last call.
    if (!quorvane::readPublicKey(key, &parsed, &why)) {
      u->last = {};
      u->last.problem = why;
      return QUORVANE_UPDATE_INVALID;
    }
    u->settings.keys.push_back(parsed);
    return QUORVANE_UPDATE_OK;
  });
}

int quorvane_update_set_installed_version(quorvane_update* u, const char* version) {
  return quorvane::setText(u, version, &quorvane::UpdateSettings::installedVersion);
}

int quorvane_update_set_state_file(quorvane_update* u, const char* path) {
  return quorvane::setText(u, path, &quorvane::UpdateSettings::statePath);
}

int quorvane_update_set_timeout(quorvane_update* u, unsigned seconds) {
  return guarded(u, [&]() -> int {
    // Zero is refused and not taken as "no limit" or "the default".
    if (seconds == 0) return QUORVANE_UPDATE_INVALID;
    u->settings.feed.timeout = seconds;
    return QUORVANE_UPDATE_OK;
  });
}

int quorvane_update_set_max_size(quorvane_update* u, uint64_t bytes) {
  return guarded(u, [&]() -> int {
    if (bytes == 0) return QUORVANE_UPDATE_INVALID;
    u->settings.maxSize = bytes;
    return QUORVANE_UPDATE_OK;
  });
}

int quorvane_update_set_ca_file(quorvane_update* u, const char* path) {
  return guarded(u, [&]() -> int {
    if (path == nullptr) return QUORVANE_UPDATE_INVALID;
    u->settings.feed.caFile = path;
    return QUORVANE_UPDATE_OK;
  });
}

int quorvane_update_allow_downgrade(quorvane_update* u, int allow) {
  return guarded(u, [&]() -> int {
    u->settings.allowDowngrade = allow != 0;
    return QUORVANE_UPDATE_OK;
  });
}

int quorvane_update_ignore_rollout(quorvane_update* u, int ignore) {
  return guarded(u, [&]() -> int {
    u->settings.ignoreRollout = ignore != 0;
    return QUORVANE_UPDATE_OK;
  });
}

int quorvane_update_set_feed_name(quorvane_update* u, const char* name) {
  return guarded(u, [&]() -> int {
    if (name == nullptr || quorvane::holdsControl(name)) return QUORVANE_UPDATE_INVALID;
    u->settings.feedName = name;
    return QUORVANE_UPDATE_OK;
  });
}

int quorvane_update_set_user_agent(quorvane_update* u, const char* token) {
  return guarded(u, [&]() -> int {
    // A line break in the token would end the User-Agent line and begin another header in the
    // request; the same test guards quorvane_update_add_header().
    if (token == nullptr || quorvane::holdsControl(token)) return QUORVANE_UPDATE_INVALID;
    u->settings.userAgent = token;
    return QUORVANE_UPDATE_OK;
  });
}

int quorvane_update_add_header(quorvane_update* u, const char* header) {
  return guarded(u, [&]() -> int {
    if (header == nullptr || quorvane::holdsControl(header)) return QUORVANE_UPDATE_INVALID;
    const std::string_view line(header);
    const size_t colon = line.find(':');
    // Only the first colon parts name from value. "X-Token: a:b" passes with its colon at 7 and
    // the second one left in the value; ": b" has no name, "X-Token" has no colon, and "X Token:
    // b" has a blank in its name, so these three are refused.
    if (colon == 0 || colon == std::string_view::npos ||
        line.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
      return QUORVANE_UPDATE_INVALID;
    // `line` only views the caller's text; the vector's string is a copy that outlives it.
    u->settings.feed.headers.emplace_back(line);
    return QUORVANE_UPDATE_OK;
  });
}

int quorvane_update_set_progress(quorvane_update* u, quorvane_update_progress_fn progress,
                                 void* user) {
  // A null `progress` turns reports off. The pointer `user` must stay valid through every check
  // and apply that follows, until another is set.
  return guarded(u, [&]() -> int {
    u->progress = progress;
    u->user = user;
    return QUORVANE_UPDATE_OK;
  });
}

int quorvane_update_check(quorvane_update* u, const char* target) {
  return quorvane::run(u, target, true);
}

int quorvane_update_apply(quorvane_update* u, const char* target) {
  return quorvane::run(u, target, false);
}

const char* quorvane_update_installed_path(quorvane_update* u) {
  return u == nullptr ? "" : u->installed.c_str();
}

int quorvane_update_restart(quorvane_update* u, char* const* argv) {
  return guarded(u, [&]() -> int {
    // `installed` comes from the last apply, so a check alone gives nothing to restart. Requiring
    // argv[0] means the new program gets at least its name.
    if (u->installed.empty() || argv == nullptr || argv[0] == nullptr) {
      // Only the problem text changes, so the version and summary of the last call can still be
      // read after a failed restart.
      u->last.problem = u->installed.empty() ? "no program was installed to restart"
                                             : "no arguments to start it with";
      return QUORVANE_UPDATE_INVALID;
    }
    std::vector<std::string> args;
    for (char* const* a = argv; *a != nullptr; ++a) args.emplace_back(*a);
    std::string err;
    if (quorvane::startInPlace(u->installed, args, &err)) return QUORVANE_UPDATE_OK;
    u->last.problem = err;
    return QUORVANE_UPDATE_LOCAL_ERROR;
  });
}

const char* quorvane_update_available_version(quorvane_update* u) {
  return u == nullptr ? "" : u->last.version.c_str();
}

int quorvane_update_available_critical(quorvane_update* u) {
  return u != nullptr && u->last.critical ? 1 : 0;
}

int64_t quorvane_update_available_from(quorvane_update* u) {
  if (u == nullptr) return 0;
  // A halt is asked about first, so it answers -1 even where a time is known as well.
  if (u->last.haltedAt) return -1;
  return u->last.availableFrom.value_or(0);
}

int quorvane_update_feed_stale(quorvane_update* u) {
  return u != nullptr && u->last.failure == quorvane::UpdateFailure::kStale ? 1 : 0;
}

const char* quorvane_update_previous_version(quorvane_update* u) {
  return u == nullptr ? "" : u->last.previous.c_str();
}

const char* quorvane_update_available_description(quorvane_update* u) {
  return u == nullptr ? "" : u->last.description.c_str();
}

int quorvane_update_available_by_patch(quorvane_update* u) {
  return u != nullptr && u->last.byPatch ? 1 : 0;
}

uint64_t quorvane_update_available_bytes(quorvane_update* u) {
  return u == nullptr ? 0 : u->last.fetchBytes;
}

const char* quorvane_update_summary(quorvane_update* u) {
  return u == nullptr ? "" : u->last.said.c_str();
}

const char* quorvane_update_notice(quorvane_update* u) {
  return u == nullptr ? "" : u->last.notice.c_str();
}

// The one text accessor that has words for a null handle, matching the invalid result that such a
// handle gives elsewhere; the others return "", so a caller can print any of them without a test
// for NULL.
const char* quorvane_update_last_error(quorvane_update* u) {
  return u == nullptr ? "no handle" : u->last.problem.c_str();
}

// Takes a plain int, so a number outside the enum gets words too. The texts are literals: they
// need no handle, outlast every call and are not to be freed.
const char* quorvane_update_result_text(int result) {
  switch (result) {
    case QUORVANE_UPDATE_OK:
      return "up to date";
    case QUORVANE_UPDATE_AVAILABLE:
      return "an update is available";
    case QUORVANE_UPDATE_REFUSED:
      return "refused: a file of the feed failed its check";
    case QUORVANE_UPDATE_UNREACHABLE:
      return "a file of the feed could not be fetched";
    case QUORVANE_UPDATE_LOCAL_ERROR:
      return "the target or its state could not be read or written";
    case QUORVANE_UPDATE_CANCELLED:
      return "cancelled";
    case QUORVANE_UPDATE_INVALID:
      return "invalid argument";
    case QUORVANE_UPDATE_NO_MEMORY:
      return "out of memory";
    case QUORVANE_UPDATE_FEED_CHANGED:
      return "the feed offers another release than the check found";
    default:
      return "unknown result";
  }
}

}  // extern "C"
