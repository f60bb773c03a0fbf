# Cross build for 64-bit Windows with MinGW-w64 (posix thread model, so that
# std::thread and std::mutex are there), run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static executables need no MinGW runtime DLLs beside them, under Wine or on
# a real Windows machine.
# MinGW's g++ 12 emits std::type_info::operator== (inline since C++23) as an
# ordinary symbol, which then clashes with the copy in the static libstdc++
# (GCC bug 110572, fixed in GCC 13). Both are the same function; the native
# build still catches our own duplicate symbols.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# CTest (and test discovery) run every Windows executable through the launcher,
# with one Wine prefix for the whole checkout. A test that fails through
# Wine's own failure to start a process runs once more (see the launcher).
get_filename_component(_brain_split_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run;--retry-wine-start-failure;${_brain_split_root}/.wine")
