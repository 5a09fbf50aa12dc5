// Requests to a bucket run several at a time: each of up to `jobs` threads
// holds a connection of its own and takes the next item until none is left
// or one has failed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "object_store.h"

namespace quorvane {

// Runs `one` on every index below `count`; false with the first failure's
// reason once the items under way have ended.
bool forEachOnBuckets(
    const Bucket& like, unsigned jobs, size_t count,
    const std::function<bool(Bucket& bucket, size_t index, std::string* why)>& one,
    std::string* why);

}  // namespace quorvane
