#pragma once

// The clean-up list: every daemon this run started and every home directory
// it created, kept for the one ending on which the cases cannot release them
// themselves: an interrupt (Ctrl-C, a termination request, a closed standard
// output). Only the interrupt walks the list: it ends each daemon that still
// runs, through a handle of the list's own (the brain goes with its broker),
// then removes each home. On their normal and failure paths the cases release
// what they own exactly as before; the list only follows along.
//
// The list's life is named states (cleanup_states.hpp). One lock covers the
// list, every start and creation with its listing, and a case's own removal
// of a home; nothing under it blocks without a bound (the guardian is told
// without blocking). So the walk never misses a daemon that is
// being started or a home that is being made, and never races a case that
// releases the same entry. Once the walk has begun nothing new is started or
// created: the attempt is refused with an error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness/process/process.hpp"

namespace harness::cleanup {

// A started process's place on the list, owned beside the process. When it
// goes, the process leaves the list if it has ended; one that is still
// running (a failed check leaves its daemon up on purpose) stays listed, so
// that an interrupt later in the run still ends it.
class ProcessEntry {
 public:
  ProcessEntry() = default;
  explicit ProcessEntry(std::uint64_t id) : id_(id) {}
  ProcessEntry(ProcessEntry&& other) noexcept;
  ProcessEntry& operator=(ProcessEntry&& other) noexcept;
  ~ProcessEntry();

 private:
  std::uint64_t id_ = 0;  // 0: nothing listed
};

struct ListedProcess {
  StartedProcess process;
  ProcessEntry entry;
};

// Starts the command with the inherited streams (start_inherited) and lists it.
std::expected<ListedProcess, Error> start_listed(const Command& command);

// Told of a home's name before the directory is made, and again if it then
// was not made (the name was taken, or the making failed).
struct NameWatch {
  std::function<void(const std::filesystem::path&)> chosen;
  std::function<void(const std::filesystem::path&)> not_made;
};

// Makes a directory with `make`, which tells `watch` of each name it tries:
// each is listed, and the guardian told, before it exists.
std::expected<std::filesystem::path, Error> create_listed_home(
    const std::function<std::expected<std::filesystem::path, Error>(const NameWatch&)>& make);

// Removes the directory with everything in it, tried again for a moment while
// something still writes into it; every error ignored. It leaves the list,
// and the guardian forgets it, only once it is gone: a home that resists is
// tried again at the end of the run, and then by the guardian.
void remove_listed_home(const std::filesystem::path& home);

// The walk: ends every listed process that still runs and waits (boundedly)
// for its end, every run to completion in flight with what it started, then
// removes every listed directory and ends whatever the daemons left behind;
// from then on every start and creation is refused. Runs once, as the
// runner's interrupt hook.
void end_everything_listed();

// After a case has stopped its daemon: ends every process that the daemon
// of `home` left behind, and describes each ("pid 4242 (sleep 600)").
// Linux: whatever came back to this process, which reaps for its tree,
// except what names another listed home in its KYR_HOME (that is its own
// case's to find): whatever its environment says, a KYR_HOME that names the
// home in another spelling included. Ended top down, again and again until
// nothing comes back, so that a chain of helpers goes whole, each reported.
// Windows: what is still running in the job the daemon was started in.
// Processes of the daemon that are still on their way out get a moment to go
// first.
std::vector<std::string> end_leftovers_of(const std::filesystem::path& home);

}  // namespace harness::cleanup
