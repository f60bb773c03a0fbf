#pragma once

// The seam between kyr's portable core (cli, supervisor, broker_core,
// messages) and its OS layer. kyr_main.cpp parses the command line and calls
// these; each platform implements them in its own files (*_posix.cpp,
// *_win32.cpp), chosen by CMake, with everything the broker does that is not
// an OS call in BrokerCore.
//
// What every implementation owes, whatever the OS:
//
// Broker (`run_broker`)
// - Checks that the home exists as a directory it can write, and on POSIX
//   that it belongs to our user and no one else may write it; otherwise one
//   line "kyr: ..." on stderr and exit_usage. A check that the system could
//   not make (out of descriptors or memory, an I/O error) says nothing about
//   the home: the call and its error, and exit_failure. Refuses, with exit_failure, to
//   run beside another broker of the same home.
// - Trusts nothing it finds in the home: follows no link there, never waits
//   on a FIFO or opens a device, and creates its files afresh after removing
//   whatever had their names.
// - Opens the seed anchor's channel, then removes whatever has the names of
//   the readiness and anchor files (a stale readiness file of an earlier
//   instance goes before anything reads it), and names the channel in the
//   anchor file of the home. A home where that cannot be done is refused:
//   exit_usage when no file can be created in it, exit_failure otherwise (a
//   directory with something in it under brain.ready, anchor or anchor.tmp,
//   which is not kyr's to empty).
// - Runs one event loop on one thread: stop requests, the brain's end, the
//   back-off timer and status requests. Nothing in it blocks for long; a
//   status request is answered at once, whatever the brain is doing.
//   Supervisor decides when a brain starts; the loop never sleeps.
// - Starts each brain as a separate process (this executable with
//   brain_argument) that cannot outlive the broker, even when the broker is
//   killed outright (POSIX: PR_SET_PDEATHSIG set by the brain plus a check of
//   its parent; Windows: a job object that kills on close).
// - Publishes a brain as soon as it runs: readiness_json written to a
//   temporary file in the home, then renamed over the readiness file (POSIX:
//   renameat; Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING), so a reader
//   sees the old text, the new text or no file, never a part. Removes the file
//   when that brain ends, and holds the ended brain (unreaped; its handle
//   open) until its successor is published, so the successor's pid differs.
//   A file that is busy (Windows: held open without delete sharing) is tried
//   again from the loop's timer for up to 10 s. A brain that cannot be
//   published is said to be so, with or without the log, and never logged as up.
// - Answers only the user it runs as (POSIX: peer credentials; Windows: the
//   pipe's security descriptor). A request it cannot answer because a call
//   failed (the credentials, the reply) is said on stderr; a client that has
//   gone already just misses its reply. Interrupted calls are made again.
// - On a stop request (SIGTERM, SIGINT; Ctrl+C on Windows, even when started
//   with Ctrl+C ignored, as `start /b` does): stops the brain, removes the
//   readiness and anchor files and returns exit_ok.
// - Ends by itself within about a second once KYR_HOME no longer names the
//   directory it started in (removed, moved away, replaced): stops the brain,
//   says so in one line on stderr, touches nothing under the path any more
//   and returns exit_failure. Holds nothing open in the home while it runs
//   (Windows: the lock is a named kernel object), so the home stays removable.
// - Quiet unless `log` is set; then one line on stderr per event (messages.hpp).
//
// Status (`run_status`)
// - Reads nothing from stdin, starts no process, and ends within about a
//   second whatever the broker does. Prints running_line and the broker's
//   reply (exit_ok); not_running_line when no broker listens (exit_not_running,
//   at once); unresponsive_line when one is there but does not answer in time
//   (exit_unresponsive).
// - Blames the broker only for what the broker did: a failure of its own
//   calls (out of descriptors, a failed poll, an answer it could not write
//   to stdout) is said on stderr, naming the call and the error, and gives
//   exit_failure. Interrupted calls are made again.
//
// Brain (`run_brain`)
// - Ties its life to the broker's, then waits cheaply until it is killed or
//   the broker ends.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kyr {

// Whole writes to the standard streams. A failed write of stdout is the
// caller's to report (on stderr); one of stderr is ignored, since there is
// nowhere left to report it.
std::expected<void, common::Error> write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// `kyr daemon run`; returns the exit status.
int run_broker(const std::filesystem::path& home, bool log);
// `kyr daemon status`; returns the exit status.
int run_status(const std::filesystem::path& home);
// The brain started by the broker whose pid is `broker_pid`.
int run_brain(std::uint32_t broker_pid);

}  // namespace kyr
