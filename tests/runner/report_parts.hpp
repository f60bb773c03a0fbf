#pragma once

// The reporters behind make_reporter, one file each.

#include <memory>
#include <ostream>

#include "runner/report.hpp"

namespace runner::detail {

std::unique_ptr<Reporter> make_console_reporter(std::ostream& out, ReportOptions options, bool terse);
std::unique_ptr<Reporter> make_json_reporter(std::ostream& out, ReportOptions options);
std::unique_ptr<Reporter> make_junit_reporter(std::ostream& out, std::ostream& err, ReportOptions options);

void write_json_listing(std::ostream& out, const Selection& selection);

// "test NAME has been running for over 60 seconds"
std::string running_long_text(std::string_view name, std::chrono::milliseconds threshold);

}  // namespace runner::detail
