# The install test (top CMakeLists.txt): cmake --install into a prefix of its
# own, exactly the EXPECTED files there, and the installed brain_split passes.
# With KILL_CHECK (the run_leaves_nothing checker, Linux), installed runs are
# then ended by kill -KILL at moments through a run, and their guardian must
# leave no process and no home. Last the guardian is removed: the run still
# passes, and says on stderr that it is unguarded.
#   cmake -D BUILD_DIR=<build> -D PREFIX=<new folder> -D EXPECTED=<file|file...>
#         -D PROGRAM=<brain_split, relative to PREFIX> [-D EMULATOR=<launcher|arg...>]
#         [-D KILL_CHECK=<run_leaves_nothing>] -P check-install.cmake
cmake_minimum_required(VERSION 3.25)
foreach(variable BUILD_DIR PREFIX EXPECTED PROGRAM)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check-install.cmake: ${variable} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" expected "${EXPECTED}")
string(REPLACE "|" ";" emulator "${EMULATOR}")

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}\nexpected:  ${expected}")
endif()

execute_process(COMMAND ${emulator} "${PREFIX}/${PROGRAM}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT result EQUAL 0 OR NOT output MATCHES "test result: ok\\. [1-9][0-9]* passed")
  message(FATAL_ERROR "the installed brain_split did not pass (exit ${result})")
endif()
if(KILL_CHECK)
  execute_process(COMMAND "${KILL_CHECK}" --kill-after 0:120:8 "${PREFIX}/${PROGRAM}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  message("${output}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "an installed brain_split ended by kill -KILL left something (exit ${result})")
  endif()
endif()
# A copy without its guardian still runs, and says on its own stderr that a
# run ended outright would leave its daemons.
file(GLOB guardian "${PREFIX}/*/brain_split_guardian*")
if(NOT guardian)
  message(FATAL_ERROR "no brain_split_guardian installed beside brain_split")
endif()
file(REMOVE ${guardian})
execute_process(COMMAND ${emulator} "${PREFIX}/${PROGRAM}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT errors MATCHES "warning: no guardian for this run")
  message(FATAL_ERROR "without its guardian the installed brain_split exited ${result} and said:\n${errors}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message("installed ${expected}; the installed brain_split passed, and said so when its guardian was missing")
