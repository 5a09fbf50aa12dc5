// A published tree checked against the bucket that a push filled from it:
// every file and every marker key there, no key without its file here or
// the other way round, the same bytes (by the SHA-256 each object was
// stored with, its bytes fetched where it has none), and each object served
// with its kind's Cache-Control and Content-Type and no Content-Encoding.
#pragma once

#include <functional>
#include <string>

#include "store_settings.h"

namespace quorvane {

// Calls `problem` with a path (or s3:// URL) and what is wrong with it,
// once for each problem; false when the bucket can't be read at all (the
// reason among the problems).
bool checkBucket(
    const std::string& dir, const StoreAddress& address, const StoreSettings& settings,
    const std::function<void(const std::string& where, const std::string& what)>& problem);

}  // namespace quorvane
