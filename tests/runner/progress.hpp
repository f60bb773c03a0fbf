#pragma once

// What a running case is doing, for the person watching the run: a status
// that a terminal shows while the case waits, and notes that the console
// (and the JSON stream) get at the moment something happens.

#include <chrono>
#include <string>

namespace runner {

// Says what the calling case is doing from now on, with the wait's limit:
// "waiting for brain.ready" and 30 s show on a terminal as
// "waiting for brain.ready (12 s of 30)". A zero limit shows no figure. The
// next call replaces it; clear_activity() says the case is busy with nothing
// worth showing. From a case's thread (or one started with
// start_case_thread); elsewhere it does nothing.
void set_activity(std::string what, std::chrono::seconds limit = std::chrono::seconds(0));
void clear_activity();

// Tells the person at once, on the console, what happened in the calling case
// ("the broker ended with exit code 7 after 12 ms; ..."): one line, whatever
// the capture, and an event in the JSON stream. It adds nothing to the
// case's verdict or captured output.
void announce(std::string text);

}  // namespace runner
