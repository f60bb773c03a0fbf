#include <iostream>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "harness/readiness/ready_check/ready_check.hpp"

// The wide entry point: the narrow argv would hold the arguments in the
// console's code page, losing any name outside it.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(common::narrow(argv[i]));
  return ready_check::run(args, std::cout, std::cerr);
}
