#include <iostream>
#include <string>
#include <vector>

#include "harness/readiness/ready_check/ready_check.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return ready_check::run(args, std::cout, std::cerr);
}
