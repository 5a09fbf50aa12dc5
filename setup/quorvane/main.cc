#include <string>
#include <vector>

#include "quorvane.h"
#include "sys.h"

int main(int argc, char** argv) {
  quorvane::installSignalCleanup();
  std::vector<std::string> args(argv, argv + argc);
  return quorvane::runQuorvane(args);
}
