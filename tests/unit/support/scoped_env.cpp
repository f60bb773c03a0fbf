/*
 * Saves a variable's old value before changing it, and writes that value back, or removes the
 * variable, on destruction.
 */
#include "support/scoped_env.hpp"

#include <utility>

namespace test_support {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(get_env(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

}  // namespace test_support
