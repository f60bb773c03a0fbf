#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace runner {

// What a case body hands back: pass, or failure with a text.
struct CaseResult {
  bool passed = true;
  std::string failure_text;

  static CaseResult pass() { return {}; }
  static CaseResult fail(std::string text) { return {false, std::move(text)}; }
};

// The class of a case; only the time thresholds of optional timing checks depend on it.
enum class CaseKind { unit, integration, benchmark };

// Registration record of one case. Constants built into the executable.
struct CaseDescriptor {
  std::string_view name;
  bool ignore = false;
  std::optional<std::string_view> ignore_message;
  std::string_view source_path;  // relative to the root of the source tree
  // Span of the case's name in source_path; 1-based, end_col just past the last character.
  std::uint64_t start_line = 0;
  std::uint64_t start_col = 0;
  std::uint64_t end_line = 0;
  std::uint64_t end_col = 0;
  // Text the failure of a case marked "should fail" must contain; nullopt: must pass.
  std::optional<std::string_view> expected_failure;
  bool compile_only = false;
  bool compile_fail = false;
  CaseKind kind = CaseKind::integration;
  CaseResult (*body)() = nullptr;
};

// A case whose name stands on one line of `source_path`, starting in `column`;
// every other field as a plain integration case has it.
constexpr CaseDescriptor describe_case(std::string_view name, std::string_view source_path, std::uint64_t line,
                                       std::uint64_t column, CaseResult (*body)()) {
  return CaseDescriptor{
      .name = name,
      .ignore = false,
      .ignore_message = std::nullopt,
      .source_path = source_path,
      .start_line = line,
      .start_col = column,
      .end_line = line,
      .end_col = column + name.size(),
      .expected_failure = std::nullopt,
      .compile_only = false,
      .compile_fail = false,
      .kind = CaseKind::integration,
      .body = body,
  };
}

// Runs the cases as the process's command line selects them (read from the
// process itself: /proc/self/cmdline, or GetCommandLineW). Returns when every
// case that ran passed, after a listing and after usage help; every other end
// is the exit of the whole process with status 101.
void run_cases(std::span<const CaseDescriptor> cases);

}  // namespace runner
