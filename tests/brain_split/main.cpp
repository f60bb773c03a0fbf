#include "cases.hpp"
#include "common/system_support.hpp"
#include "runner/tuning.hpp"

int main() {
  // Every case follows its daemon's processes through pidfds: on a kernel
  // without them the run says so once, instead of failing every case.
  runner::RunTuning tuning;
  tuning.check_system = common::missing_system_support;
  runner::run_cases(registered_cases(), tuning);
  return 0;
}
