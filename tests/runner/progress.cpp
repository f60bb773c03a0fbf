#include "runner/progress.hpp"

namespace runner {

void set_activity(std::string, std::chrono::seconds) {}
void clear_activity() {}
void announce(std::string) {}

}  // namespace runner
