// quorvane-feed resign: renews every manifest's signature of a published
// tree without a release, so that a feed signed with an expiry stays fresh.
//
// Under the output directory's lock (the one every publish takes), each
// manifest's signature must be one that the key (QUORVANE_SIGNING_KEY)
// made for it, and the clock must not be behind it; then each is signed
// again, with the time now, the expiry asked for (-expires, else
// QUORVANE_EXPIRES, else the old signature's span), the feed's name it had,
// and the release's publish time (`published:`, which the images' and
// patches' signatures carry). The manifests, images, patches and their
// signatures stay as they are. Every new signature is written to a
// temporary in the directory and synced before any is renamed over the old:
// a run that stops early leaves every manifest beside a signature that
// signs it.
//
// quorvane-feed rollout signs one platform's manifest again so, with its
// rollout halted, resumed, spread anew or ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane {

// What `quorvane-feed rollout` makes of a manifest's phased rollout.
struct RolloutChange {
  enum class Kind {
    kHalt,    // no installation that has not taken the release takes it
    kResume,  // the rollout goes on as it was before the halt
    kSpan,    // spread over `span` seconds after the publish time, halted no more
    kNow,     // every installation takes it, halted no more
  };
  Kind kind = Kind::kNow;
  uint64_t span = 0;
};

struct ResignSettings {
  std::string dir;
  uint64_t expiresAfter = 0;  // seconds; 0: the old signature's span, if any
  bool trustClock = false;
  // Only this platform's manifest, its rollout changed so.
  std::string platform;
  std::optional<RolloutChange> rollout;
};

int runResign(const ResignSettings& settings);

}  // namespace quorvane
