#pragma once

// What the run asks of the system as it starts: its arguments, its standard
// streams, the processor count and the terminal. Implemented in
// startup_posix.cpp and startup_win32.cpp.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace runner::platform {

// The process's arguments in UTF-8, the program's path first: /proc/self/cmdline,
// or GetCommandLineW split by the usual Windows rules.
std::expected<std::vector<std::string>, common::Error> command_line_arguments();

// Opens the null device on each of descriptors 0, 1 and 2 that is closed
// (stdin for reading, stdout and stderr for writing), so that no pipe or file
// the run opens later takes a standard stream's number and receives what is
// meant for the console. On Windows, whose handles have no such numbers, a
// standard handle whose value names nothing usable (a value a file opened
// later could get; under Wine, what a closed descriptor becomes) is put on
// the null device; a missing one stays missing and is written to as the
// null device.
std::expected<void, common::Error> open_missing_standard_streams();

// Logical processors the system reports; 0 when it cannot tell.
unsigned logical_processor_count();

// Whether stdout is a terminal that shows ANSI colours (on Windows this also
// turns the console's escape processing on).
bool stdout_is_color_terminal();

// The width of the terminal on stdout, in columns; 80 when it cannot tell.
std::size_t terminal_columns();

// A write to a standard stream whose reader has gone fails (EPIPE) instead
// of ending the process, so that the runner can still clean up and say why.
// Children start with the default again. Nothing to do on Windows.
void keep_running_on_broken_pipe();

}  // namespace runner::platform
