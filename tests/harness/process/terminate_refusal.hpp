#pragma once

// How a refused terminate is judged. Windows refuses TerminateProcess with
// ERROR_ACCESS_DENIED once the process has ended or is already ending, so that
// refusal alone does not tell a failure from a process that is gone. Kept apart
// from the Win32 layer because Wine lets TerminateProcess on an ended process
// succeed: the rule can only be shown with an injected refusal.

#include <expected>
#include <utility>

#include "harness/process/process.hpp"

namespace harness {

// An access refusal is followed by the still-running test, and counts as
// success unless that test fails too; any other refusal stands as the error.
// `still_running` is called only for an access refusal.
template <class StillRunningTest>
std::expected<void, Error> settle_terminate_refusal(Error refusal, bool access_denied,
                                                    StillRunningTest&& still_running) {
  if (access_denied && std::forward<StillRunningTest>(still_running)().state != RunState::query_failed) return {};
  return std::unexpected(std::move(refusal));
}

}  // namespace harness
