#pragma once

// One case's body, run to its outcome: however it ends (a check, a returned
// failure, an exception of any type, an expected failure that came or did
// not), it becomes a CaseOutcome and a report in the checks' shape.

#include <memory>

#include "runner/capture.hpp"
#include "runner/case.hpp"
#include "runner/report.hpp"

namespace runner {

// Runs one case's body on the calling thread, within `context`: the outcome,
// without the captured output (the caller collects that).
CaseOutcome run_case_body(const CaseDescriptor& descriptor, const std::shared_ptr<ThreadContext>& context);

}  // namespace runner
