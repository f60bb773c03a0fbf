# CTest registration of a runner program's cases, taken from the program
# itself, the way gtest_discover_tests does it: after each build the program
# lists its cases (`--list --format terse`, through the cross-compiling
# emulator when there is one), and CTest includes the tests written from that
# listing. A new case needs no CMake edit.
#
#   brain_split_discover_cases(<target> PREFIX <prefix> TIMEOUT <seconds> LABELS <label>...)
#     registers "<prefix><case>" as `<target> <case> --exact` for every case
#   brain_split_check_registration(<test name> <target> PREFIX <prefix> LABELS <label>)
#     a test that `ctest -N -L <label>` lists exactly the program's own listing
#
# The same file is the script both run (cmake -P, with MODE=register or MODE=check).

if(NOT CMAKE_SCRIPT_MODE_FILE)

  set(_discover_cases_script ${CMAKE_CURRENT_LIST_FILE})

  function(brain_split_discover_cases target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;TIMEOUT" "LABELS")
    get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
    set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_cases_include.cmake)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D MODE=register
              -D "EXE=$<TARGET_FILE:${target}>"
              -D "EMULATOR=${emulator}"
              -D "OUT=${tests_file}"
              -D "PREFIX=${arg_PREFIX}"
              -D "TIMEOUT=${arg_TIMEOUT}"
              -D "LABELS=${arg_LABELS}"
              -P ${_discover_cases_script}
      BYPRODUCTS ${tests_file}
      VERBATIM)
    # Before the first build there is no listing: one test that says so.
    file(WRITE ${include_file}
      "if(EXISTS [==[${tests_file}]==])\n"
      "  include([==[${tests_file}]==])\n"
      "else()\n"
      "  add_test([==[${arg_PREFIX}NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endfunction()

  function(brain_split_check_registration test_name target)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "PREFIX;LABELS" "")
    get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
    add_test(NAME ${test_name}
      COMMAND ${CMAKE_COMMAND} -D MODE=check
              -D "EXE=$<TARGET_FILE:${target}>"
              -D "EMULATOR=${emulator}"
              -D "CTEST=${CMAKE_CTEST_COMMAND}"
              -D "BUILD_DIR=${CMAKE_BINARY_DIR}"
              -D "PREFIX=${arg_PREFIX}"
              -D "LABELS=${arg_LABELS}"
              -P ${_discover_cases_script})
  endfunction()

  return()
endif()

# --- script mode ------------------------------------------------------------

# The case names the program lists. Under Wine about one process start in a
# hundred fails inside Wine itself, so a failed listing is tried again.
function(_list_cases out_var)
  foreach(attempt 1 2 3)
    execute_process(COMMAND ${EMULATOR} ${EXE} --list --format terse
      OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 120)
    if(status EQUAL 0)
      break()
    endif()
  endforeach()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${EXE} --list --format terse failed (${status}):\n${output}${errors}")
  endif()
  string(REPLACE "\r" "" output "${output}")
  string(REGEX MATCHALL "[^\n]+" lines "${output}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(.+): test$")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(NOT line MATCHES ": bench$")
      message(FATAL_ERROR "unexpected line in the listing of ${EXE}: '${line}'")
    endif()
  endforeach()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "register")
  _list_cases(names)
  set(command "")
  foreach(word IN LISTS EMULATOR ITEMS "${EXE}")
    string(APPEND command " [==[${word}]==]")
  endforeach()
  set(text "# Written from `${EXE} --list --format terse` after its build.\n")
  foreach(name IN LISTS names)
    string(APPEND text "add_test([==[${PREFIX}${name}]==]${command} [==[${name}]==] --exact)\n")
    string(APPEND text "set_tests_properties([==[${PREFIX}${name}]==] PROPERTIES TIMEOUT ${TIMEOUT} LABELS [==[${LABELS}]==])\n")
  endforeach()
  file(WRITE "${OUT}" "${text}")

elseif(MODE STREQUAL "check")
  _list_cases(names)
  set(expected "")
  foreach(name IN LISTS names)
    list(APPEND expected "${PREFIX}${name}")
  endforeach()
  execute_process(COMMAND ${CTEST} -N -L "^${LABELS}$"
    WORKING_DIRECTORY ${BUILD_DIR} OUTPUT_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ctest -N failed (${status}):\n${output}")
  endif()
  string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" entries "${output}")
  set(registered "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^Test +#[0-9]+: " "" entry "${entry}")
    list(APPEND registered "${entry}")
  endforeach()
  if(NOT registered STREQUAL expected)
    message(FATAL_ERROR "ctest -N lists\n  ${registered}\nbut the program lists\n  ${expected}")
  endif()
  list(LENGTH registered count)
  message(STATUS "ctest registers the ${count} cases the program lists: ${registered}")

else()
  message(FATAL_ERROR "discover-cases.cmake: MODE must be register or check")
endif()
