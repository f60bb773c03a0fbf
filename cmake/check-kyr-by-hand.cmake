# docs/windows.md's "kyr on Windows by hand" under Wine (tests/fixtures/win32/kyr_by_hand.bat):
# 1. every command line of the document's cmd block after that heading is a line
#    of the batch file, in the same order (a number in the document, a pid read off the screen, may be
#    a %VARIABLE% there; "cd" lines are left out: the batch file runs in that
#    folder already);
# 2. the batch file, run by Wine's cmd in the folder of kyr.exe, passes.
#   cmake -D DOC=<docs/windows.md> -D BATCH=<kyr_by_hand.bat> -D BIN=<folder of kyr.exe>
#         -D HOME=<new folder> -D EMULATOR=<launcher|arg...> -P check-kyr-by-hand.cmake
cmake_minimum_required(VERSION 3.25)
foreach(variable DOC BATCH BIN HOME EMULATOR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check-kyr-by-hand.cmake: ${variable} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" emulator "${EMULATOR}")

# --- 1. the document's lines in the batch file -------------------------------------
file(READ "${DOC}" readme)
string(FIND "${readme}" "\n## kyr on Windows by hand" start)
if(start EQUAL -1)
  message(FATAL_ERROR "no \"## kyr on Windows by hand\" in ${DOC}")
endif()
string(SUBSTRING "${readme}" ${start} -1 readme)
string(FIND "${readme}" "```bat\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "no ```bat block after \"## kyr on Windows by hand\" in ${DOC}")
endif()
math(EXPR start "${start} + 7")
string(SUBSTRING "${readme}" ${start} -1 block)
string(FIND "${block}" "```" end)
string(SUBSTRING "${block}" 0 ${end} block)
string(REPLACE ";" "\\;" block "${block}")
string(REPLACE "\n" ";" readme_lines "${block}")

file(STRINGS "${BATCH}" batch_lines)
set(position 0)
list(LENGTH batch_lines batch_count)
foreach(line IN LISTS readme_lines)
  string(REGEX REPLACE "[ ]+& rem .*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^(rem |cd )")
    continue()
  endif()
  string(REGEX REPLACE "([][\\.^$*+?(){}|])" "\\\\\\1" pattern "${line}")
  string(REGEX REPLACE "[0-9]+" "(%[A-Z_]+%|[0-9]+)" pattern "${pattern}")
  set(found FALSE)
  while(position LESS batch_count)
    list(GET batch_lines ${position} batch_line)
    string(STRIP "${batch_line}" batch_line)
    math(EXPR position "${position} + 1")
    if(batch_line MATCHES "^${pattern}$")
      set(found TRUE)
      break()
    endif()
  endwhile()
  if(NOT found)
    message(FATAL_ERROR "${DOC} line not in ${BATCH} (in order): ${line}")
  endif()
endforeach()

# --- 2. the batch file under Wine --------------------------------------------------
file(REMOVE_RECURSE "${HOME}")
string(REPLACE "/" "\\" batch_windows "Z:${BATCH}")
string(REPLACE "/" "\\" home_windows "Z:${HOME}")
set(ENV{KYR_HOME} "${home_windows}")
execute_process(COMMAND ${emulator} cmd /c "${batch_windows}" WORKING_DIRECTORY "${BIN}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
file(REMOVE_RECURSE "${HOME}")
file(REMOVE "${HOME}.status")
if(NOT result EQUAL 0 OR NOT output MATCHES "kyr_by_hand: every step answered as docs/windows.md says")
  message(FATAL_ERROR "kyr_by_hand.bat failed (exit ${result})")
endif()
