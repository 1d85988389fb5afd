#include <iostream>
#include <string>
#include <vector>

#include "control/cli.hpp"
#include "server/descriptors.hpp"

int main(int argc, char** argv) {
  // Connections, the deployment file and the event loop all need descriptors; the soft limit
  // is often far below what the system allows the process.
  tw::server::raiseDescriptorLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tw::control::runControl(args, std::cin, std::cout, std::cerr);
}
