/*
 * Narrows the stored integer back to a descriptor and closes it.
 */
#include <unistd.h>

#include "common/native_handle.hpp"

namespace common {

void close_native_handle(std::intptr_t native) noexcept { ::close(static_cast<int>(native)); }

}  // namespace common
