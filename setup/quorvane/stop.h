// The ways a run ends before its work is done. Lower layers return a Stop;
// only the driver writes its message and ends the process with its status.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

struct Stop {
  int status;           // the exit status
  std::string message;  // written to standard error as it is
};

// The stop for an error the tool does not handle: "panic: " and the error
// text as the first line on standard error, exit status 2.
inline Stop fatalStop(std::string_view errorText) {
  return {2, "panic: " + std::string(errorText) + "\n"};
}

}  // namespace quorvane
