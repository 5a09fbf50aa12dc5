// How a run ends: its exit statuses, and the Stop that lower layers return
// instead of ending the process, so that only the driver writes the final
// message and chooses the status, after every resource is released.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// Published, or help printed.
inline constexpr int kExitDone = 0;
// The new image can't be opened although an earlier release holds one.
inline constexpr int kExitImageUnreadable = 1;
// An option error, or a fatal stop.
inline constexpr int kExitFailed = 2;
// Ended on signal `sig`, as shells report it.
inline constexpr int exitStatusForSignal(int sig) {
  return 128 + sig;
}

struct Stop {
  int status;           // the exit status
  std::string message;  // written to standard error as it is
};

// The stop for an error the tool does not handle: "panic: " and the error
// text as the first line on standard error, exit status kExitFailed.
inline Stop fatalStop(std::string_view errorText) {
  return {kExitFailed, "panic: " + std::string(errorText) + "\n"};
}

}  // namespace quorvane
