#pragma once

// A variable of the test's own environment set or removed for a scope, then
// put back as it was. Names and values in UTF-8; set and read through the
// system's own calls, beneath the code the tests are about.

#include <optional>
#include <string>

namespace test_support {

class ScopedEnv {
 public:
  // `value` nullopt: the variable is removed for the scope.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The platform's part: the variable's value (nullopt: not set), and setting
// or removing it.
std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::optional<std::string>& value);

}  // namespace test_support
