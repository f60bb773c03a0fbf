// The removal with retries, the same on every platform: the one place where
// a home is removed while something may still write into it.

#include <thread>

#include "common/remove_tree.hpp"

namespace common {

std::expected<void, Error> remove_tree_within(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                              std::chrono::milliseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto removed = remove_tree(path);
    if (removed || std::chrono::steady_clock::now() >= deadline) return removed;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace common
