#include <string>
#include <vector>

#include "quorvane.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return quorvane::runQuorvane(args);
}
