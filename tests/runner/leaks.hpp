#pragma once

// Processes that a case left behind, reported by the case's own code (the
// harness, when it finds something of the case's still running at its end).

#include <string>

namespace runner {

// Reports that the calling case leaked what `description` names, for a
// person: "pid 4242 (sleep 600)". The line "leaked: DESCRIPTION" goes into
// the case's output at once (its capture, or stderr with --nocapture), and
// the case's reports list the leak: LEAK after the outcome in the pretty
// report, "leaked" on the JSON test event, <system-err> in JUnit. The case's
// verdict stays its own: a leak alone fails nothing.
//
// Call it from the case's thread or a thread started with start_case_thread,
// before the case ends. On any other thread the line goes to stderr and no
// report holds the leak. Line breaks in the description become spaces, so
// that each leak is one line.
void report_leak(std::string description);

}  // namespace runner
