/*
 * Starts the helper threads while InterruptionsHeld is in scope, then works on the calling thread
 * too and joins the helpers.
 */
#include "workers.h"

#include <exception>
#include <thread>
#include <vector>

#include "sys.h"

namespace quorvane {

void runOnWorkers(unsigned count, const std::function<void()>& work) {
  std::vector<std::thread> threads;
  {
    InterruptionsHeld held;
    // Counts from 1 because the calling thread is the first worker.
    for (unsigned w = 1; w < count; ++w) {
      try {
        threads.emplace_back(work);
      } catch (const std::exception&) {
        break;  // the threads there are do the work
      }
    }
  }
  work();
  for (std::thread& t : threads) t.join();
}

}  // namespace quorvane
