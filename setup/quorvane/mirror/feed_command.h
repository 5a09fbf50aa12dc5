// quorvane-feed: operations on a published feed as a whole, between a
// directory and an object store's bucket (push.h, pull.h).
#pragma once

#include <span>
#include <string>

#include "feed_settings.h"

namespace quorvane {

// Runs the command on the whole argument vector (the program name first) and
// returns the exit status.
int runFeed(std::span<const std::string> argv);

}  // namespace quorvane
