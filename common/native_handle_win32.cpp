/*
 * Turns the stored integer back into a HANDLE and closes it.
 */
#include <windows.h>

#include "common/native_handle.hpp"

namespace common {

void close_native_handle(std::intptr_t native) noexcept { CloseHandle(reinterpret_cast<HANDLE>(native)); }

}  // namespace common
