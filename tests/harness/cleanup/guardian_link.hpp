#pragma once

// The guardian: a small process of the run's own, outside its process group
// and tree, that ends what the run started when the run itself is ended
// without a say (kill -KILL, a tool that kills the run's tree). It is told of
// every daemon, every home directory and every run to completion in flight as
// they come and go, over a channel whose other end only this process holds.
// When that channel closes without a word that the clean-up is done, the
// guardian ends every daemon it knows with its whole tree, every run in
// flight with what it started, removes every home, and exits; told that the
// clean-up is done, it exits at once. It writes nothing but its own failures.
//
// Started at the first home directory of a run; from then on the calls below
// tell it what there is. Each is a no-op when no guardian runs. None blocks:
// a guardian that has stopped reading leaves messages waiting, a guardian
// that has ended is let go, and either is said once on brain_split's own
// stderr, as is a start that fails.

#include <filesystem>

#include "harness/process/process.hpp"

namespace harness::guardian {

// Starts the guardian, once per process. False (after one line on stderr)
// when it cannot be started: the run goes on, unguarded.
bool start();

// A daemon, known by a handle that no reused pid can redirect.
void watch_daemon(const StartedProcess& daemon);

// A home, told before it is made; forgotten only once it is gone.
void watch_home(const std::filesystem::path& home);
void forget_home(const std::filesystem::path& home);

// A run to completion in flight, with what it started.
void watch_run(const ChildGroup& run);
void forget_run(const ChildGroup& run);

// The run's clean-up is done: the guardian exits at once. False when it
// could not be told so (it is behind, or gone): a guardian that is behind
// then ends whatever it still knows once it has read the rest.
bool dismiss();

// The run's clean-up is done but left something (a home that could not be
// removed): the channel closes without a word, and the guardian ends and
// removes whatever it still knows.
void hand_over();

}  // namespace harness::guardian
