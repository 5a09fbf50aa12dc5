/*
 * Passes the process arguments to runFeed as strings and returns its status; running out of memory
 * becomes kFeedRefused.
 */
#include <new>
#include <string>
#include <vector>

#include "feed_command.h"
#include "sys.h"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args = quorvane::processArguments(argc, argv);
    return quorvane::runFeed(args);
  } catch (const std::bad_alloc&) {
    quorvane::writeErr("quorvane-feed: out of memory\n");
    return quorvane::kFeedRefused;
  }
}
