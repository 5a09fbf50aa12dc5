/*
 * Hands out indexes through one shared atomic counter, with a mutex guarding the caller's reason.
 */
#include "bucket_jobs.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "workers.h"

namespace quorvane {

bool forEachOnBuckets(
    const Bucket& like, unsigned jobs, size_t count,
    const std::function<bool(Bucket& bucket, size_t index, std::string* why)>& one,
    std::string* why) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  // Count 3 with jobs 8 gives 3 threads; count 0 gives one, which finds nothing.
  const auto threads = static_cast<unsigned>(std::clamp<size_t>(count, 1, std::max(1u, jobs)));
  runOnWorkers(threads, [&] {
    Bucket bucket{like.settings, like.address, {}};
    std::string err;
    for (size_t i = next++; i < count && !failed; i = next++) {
      if (one(bucket, i, &err)) continue;
      std::lock_guard<std::mutex> lock(mu);
      // Later failures find the flag set, so the first reason stays.
      if (!failed.exchange(true)) *why = err;
    }
  });
  return !failed;
}

}  // namespace quorvane
