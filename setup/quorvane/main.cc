#include <string>
#include <vector>

#include "quorvane.h"
#include "sys.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = quorvane::processArguments(argc, argv);
  quorvane::installSignalCleanup();
  return quorvane::runQuorvane(args);
}
