#include "cases.hpp"

int main() {
  runner::run_cases(registered_cases());
  return 0;
}
