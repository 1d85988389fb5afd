#include <iostream>
#include <string>
#include <vector>

#include "control/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tw::control::runControl(args, std::cin, std::cout, std::cerr);
}
