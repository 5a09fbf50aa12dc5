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
#pragma once

#include <string>

namespace quorvane {

struct ResignSettings {
  std::string dir;
  uint64_t expiresAfter = 0;  // seconds; 0: the old signature's span, if any
  bool trustClock = false;
};

int runResign(const ResignSettings& settings);

}  // namespace quorvane
