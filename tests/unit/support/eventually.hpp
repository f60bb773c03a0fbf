#pragma once

// A poll for a condition the test cannot be told about, such as a process
// ending that is not the test's child.

#include <chrono>
#include <functional>

namespace test_support {

using namespace std::chrono_literals;

// Polls `done` every `pause` until it holds or `timeout` passes; its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s,
                std::chrono::milliseconds pause = 5ms);

}  // namespace test_support
