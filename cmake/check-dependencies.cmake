# The dependency rules of docs/design.md that no compiler checks: which folder's
# sources may include which. Fails naming every include that breaks a rule.
#   cmake -D SOURCE_DIR=<root of the tree> -P check-dependencies.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "check-dependencies.cmake: SOURCE_DIR is not set")
endif()

# folder | include prefixes (comma-separated) its sources must never name
set(rules
  "kyr|tests/,runner/,harness/,tools/"
  "tools|tests/,runner/,harness/,kyr/"
  "common|tests/,runner/,harness/,kyr/,tools/"
  "tests/runner|harness/"
  "tests/harness/process|harness/readiness/,harness/cleanup/,harness/daemon.hpp,harness/home_directory,runner/"
  "tests/harness/readiness|harness/process/,harness/cleanup/,harness/daemon.hpp,harness/home_directory,runner/"
  "tests/harness/cleanup|harness/readiness/,harness/daemon.hpp,harness/home_directory")

set(broken "")
foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 forbidden)
  string(REPLACE "," ";" forbidden "${forbidden}")
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.hpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" included "${line}")
      foreach(prefix IN LISTS forbidden)
        string(FIND "${included}" "${prefix}" at)
        if(at EQUAL 0)
          file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
          string(APPEND broken "  ${shown} includes \"${included}\" (${folder}/ never depends on ${prefix})\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(broken)
  message(FATAL_ERROR "includes that break the dependency rules of docs/design.md:\n${broken}")
endif()
