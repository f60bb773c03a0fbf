#pragma once

// What the process does when a run is cut short (Ctrl-C, a termination
// request, a closed standard output): the work registered here runs once
// before the process ends, whichever thread notices first. The runner knows
// nothing of what the hooks end; the cases' harness registers them.

#include <functional>

namespace runner {

// Adds work for the end of an interrupted run, such as ending the processes
// the cases started. Hooks stay for the life of the process and run in the
// order they were added.
void add_interrupt_hook(std::function<void()> hook);

// Runs every hook, once per process. A caller that comes while they run
// waits until they are done, so no thread ends the process halfway.
void run_interrupt_hooks();

// Marks the run as interrupted from now on.
void note_interrupt();

// Whether the run has been interrupted, or an interrupt has arrived that the
// watch has not picked up yet: a case that falls over from that moment on
// was cut short by it.
bool interrupt_requested();

}  // namespace runner
