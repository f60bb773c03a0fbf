#include "runner/check.hpp"

#include "runner/capture.hpp"

#include <algorithm>
#include <string>

namespace runner {
namespace detail {

namespace {

// The tree's root as the compiler was told it, where the compiler cannot
// make the places relative itself (MSVC has no -ffile-prefix-map).
#ifdef BRAIN_SPLIT_SOURCE_ROOT
constexpr std::string_view compiled_in_root = BRAIN_SPLIT_SOURCE_ROOT;
#else
constexpr std::string_view compiled_in_root;
#endif

bool same_place_character(char a, char b) {
  const auto fold = [](char c) {
    if (c == '\\') return '/';
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return fold(a) == fold(b);
}

// A failure's file relative to the tree, as the case list names it. GCC and
// Clang make it so at compile time (-ffile-prefix-map); MSVC names the
// absolute path, whose compiled-in root goes here, matched with either
// separator and any case of a drive letter.
std::string place_in_tree(std::string_view file, std::string_view root = compiled_in_root) {
  const bool inside = !root.empty() && file.size() > root.size() + 1 &&
                      std::equal(root.begin(), root.end(), file.begin(), same_place_character) &&
                      same_place_character(file[root.size()], '/');
  if (!inside) return std::string(file);
  std::string rest(file.substr(root.size() + 1));
  for (char& c : rest) c = c == '\\' ? '/' : c;
  return rest;
}

}  // namespace

std::string failure_report(std::string_view file, std::uint64_t line, std::uint64_t column,
                           std::string_view case_name, std::string_view body) {
  std::string report;
  if (!file.empty()) {
    report += file;
    report += ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
  }
  report += "failure";
  if (!case_name.empty()) {
    report += " in ";
    report += case_name;
  }
  report += "\n";
  report += body;
  report += "\n";
  return report;
}

[[noreturn]] void raise_failure(std::string_view body, std::source_location where, std::string_view evidence) {
  std::shared_ptr<ThreadContext> context = current_thread_context();
  std::string report = failure_report(place_in_tree(where.file_name()), where.line(), where.column(),
                                      context ? std::string_view(context->case_name) : std::string_view(), body);
  report += evidence;
  // Written now rather than by whoever catches: what the case's teardown
  // prints on the way out then follows the report instead of preceding it.
  write_case_output(report);
  throw CaseFailure(report, std::string(body), where);
}

}  // namespace detail
}  // namespace runner
