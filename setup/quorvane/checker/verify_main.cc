/*
 * Runs the checker on the converted arguments and turns a failed allocation into the cannot-check
 * status, not a crash.
 */
#include <new>
#include <string>
#include <vector>

#include "sys.h"
#include "verify.h"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args = quorvane::processArguments(argc, argv);
    return quorvane::runVerify(args);
  } catch (const std::bad_alloc&) {
    quorvane::writeErr("quorvane-verify: out of memory\n");
    return quorvane::kVerifyCannotCheck;
  }
}
