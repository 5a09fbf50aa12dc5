// quorvane-feed pull: brings into a directory what the next publish needs
// from a bucket, and nothing more: every release directory and marker
// directory (empty), the manifests and their signatures, and for each
// platform the images and signatures of the newest `images` releases that
// hold one, to make patches from. With keys, every file must carry a sound
// signature by one of them before it is written; each is written as the
// publisher writes (a temporary, synced, renamed).
#pragma once

#include "feed_settings.h"

namespace quorvane {

int runPull(const FeedSettings& settings);

}  // namespace quorvane
