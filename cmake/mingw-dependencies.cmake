# Dependencies of the MinGW-w64 cross build. Debian's packages describe native
# libraries, so GoogleTest is compiled here from /usr/src/googletest, and the
# header-only libraries are reached through a folder of links of our own:
# adding all of /usr/include would put glibc's headers before MinGW's.
# Each gets a small package configuration, so the tree's find_package calls
# work unchanged in both builds.

set(_mingw_packages ${CMAKE_BINARY_DIR}/mingw-packages)
set(_mingw_include ${CMAKE_BINARY_DIR}/mingw-include)

# Writes <name>Config.cmake into a folder of its own and points find_package there.
function(_mingw_package name config_text)
  file(WRITE ${_mingw_packages}/${name}/${name}Config.cmake "${config_text}")
  set(${name}_DIR ${_mingw_packages}/${name} CACHE PATH "Package configuration for the MinGW build" FORCE)
endfunction()

# --- header-only library: nlohmann/json ----------------------------------------
file(MAKE_DIRECTORY ${_mingw_include})
file(CREATE_LINK /usr/include/nlohmann ${_mingw_include}/nlohmann SYMBOLIC)

foreach(package IN ITEMS "nlohmann_json;nlohmann_json::nlohmann_json;/usr/share/cmake/nlohmann_json")
  list(GET package 0 name)
  list(GET package 1 target)
  list(GET package 2 native_dir)
  _mingw_package(${name} "\
if(NOT TARGET ${target})
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_mingw_include})
endif()
")
  # The native version check serves as it stands: the library is header-only.
  file(GLOB version_file ${native_dir}/*ConfigVersion.cmake ${native_dir}/*-config-version.cmake)
  if(version_file)
    configure_file(${version_file} ${_mingw_packages}/${name}/${name}ConfigVersion.cmake COPYONLY)
  endif()
endforeach()

# --- GoogleTest -----------------------------------------------------------------
set(_gtest_root /usr/src/googletest)
if(NOT EXISTS ${_gtest_root}/googletest/src/gtest-all.cc)
  message(FATAL_ERROR "GoogleTest sources not found in ${_gtest_root} (Debian package googletest)")
endif()

find_package(Threads REQUIRED)
add_library(mingw_gtest STATIC EXCLUDE_FROM_ALL ${_gtest_root}/googletest/src/gtest-all.cc)
target_include_directories(mingw_gtest SYSTEM PUBLIC ${_gtest_root}/googletest/include)
target_include_directories(mingw_gtest PRIVATE ${_gtest_root}/googletest)
target_link_libraries(mingw_gtest PUBLIC Threads::Threads)
target_compile_options(mingw_gtest PRIVATE -w)

add_library(mingw_gmock STATIC EXCLUDE_FROM_ALL ${_gtest_root}/googlemock/src/gmock-all.cc)
target_include_directories(mingw_gmock SYSTEM PUBLIC ${_gtest_root}/googlemock/include)
target_include_directories(mingw_gmock PRIVATE ${_gtest_root}/googlemock)
target_link_libraries(mingw_gmock PUBLIC mingw_gtest)
target_compile_options(mingw_gmock PRIVATE -w)

# Our own main instead of gtest_main.cc: see the file for why.
add_library(mingw_gtest_main STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/gtest_main_win32.cpp)
target_link_libraries(mingw_gtest_main PUBLIC mingw_gtest)

add_library(GTest::gtest ALIAS mingw_gtest)
add_library(GTest::gtest_main ALIAS mingw_gtest_main)
add_library(GTest::gmock ALIAS mingw_gmock)

_mingw_package(GTest "# GTest::gtest and friends are built by the project itself (cmake/mingw-dependencies.cmake).\n")
