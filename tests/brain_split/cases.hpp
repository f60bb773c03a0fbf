#pragma once

#include <span>

#include "runner/case.hpp"

// The fixed list of the executable's cases, in byte order of their names.
std::span<const runner::CaseDescriptor> registered_cases();
