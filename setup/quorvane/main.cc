/*
 * Installs the temporary-file cleanup before runQuorvane() starts, whose result becomes the exit
 * status.
 */
#include <string>
#include <vector>

#include "pending_file.h"
#include "quorvane.h"
#include "sys.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = quorvane::processArguments(argc, argv);
  quorvane::installTemporaryCleanup();
  return quorvane::runQuorvane(args);
}
