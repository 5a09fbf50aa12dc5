#include <new>
#include <string>
#include <vector>

#include "pending_file.h"
#include "quorvane.h"
#include "stop.h"
#include "sys.h"

int main(int argc, char** argv) {
  quorvane::installTemporaryCleanup();
  try {
    const std::vector<std::string> args = quorvane::processArguments(argc, argv);
    return quorvane::runQuorvane(args);
  } catch (const std::bad_alloc&) {
    // Memory ran out: by now every temporary is gone with the objects that
    // held it, and the run ends like any other fatal stop.
    const quorvane::Stop stop = quorvane::fatalStop("out of memory");
    quorvane::writeErr(stop.message);
    return stop.status;
  }
}
