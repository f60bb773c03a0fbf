#pragma once

// Checks that end a case: each writes the failure report at the moment of
// failure (to the case's capture, or stderr with capture off) and throws
// CaseFailure, which only the runner catches.

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

// report_leak: what a case reports beside its checks.
#include "runner/leaks.hpp"

namespace runner {

// The failure of a case: the whole report (headed by the place of the failure
// and the case's name) and the message alone.
class CaseFailure : public std::runtime_error {
 public:
  explicit CaseFailure(std::string report) : std::runtime_error(std::move(report)) {}
  CaseFailure(std::string report, std::string message)
      : std::runtime_error(std::move(report)), message_(std::move(message)) {}
  CaseFailure(std::string report, std::string message, std::source_location where)
      : std::runtime_error(std::move(report)), message_(std::move(message)), where_(where) {}
  const char* report() const noexcept { return what(); }
  // The message without the heading; the whole report when none was given.
  std::string_view message() const noexcept {
    return message_.empty() ? std::string_view(what()) : std::string_view(message_);
  }
  // Where the check stood; nullopt for a failure made without one.
  const std::optional<std::source_location>& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::optional<std::source_location> where_;
};

namespace detail {
// A failure report in the shape compilers and editors know: the place first,
// then the case, then the message lines:
//   tests/brain_split/cases.cpp:64:16: failure in seed_anchor_survives_brain_cycle
//   seed anchor must answer once the daemon is up
// `case_name` empty: a thread that belongs to no case; `file` empty: no place known.
std::string failure_report(std::string_view file, std::uint64_t line, std::uint64_t column,
                           std::string_view case_name, std::string_view body);

// Writes the report (headed by the place and the current case's name, the
// evidence, if any, under the body) and throws. The failure's message is the
// body alone.
[[noreturn]] void raise_failure(std::string_view body, std::source_location where, std::string_view evidence = {});

template <class T>
std::string show(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

template <class E>
std::string describe_error(const E& error) {
  if constexpr (requires { error.describe(); }) {
    return error.describe();
  } else {
    return show(error);
  }
}
}  // namespace detail

// Fails the case with the message, unchanged.
[[noreturn]] inline void fail(std::string_view message,
                              std::source_location where = std::source_location::current()) {
  detail::raise_failure(message, where);
}

// Fails the case with the message, unchanged, and under it in the report the
// evidence: lines of what was seen, each ending in a line break.
[[noreturn]] inline void fail(std::string_view message, std::string_view evidence,
                              std::source_location where = std::source_location::current()) {
  detail::raise_failure(message, where, evidence);
}

// Fails the case with the message when the condition is false.
inline void check(bool condition, std::string_view message,
                  std::source_location where = std::source_location::current()) {
  if (!condition) detail::raise_failure(message, where);
}

// Fails the case when left == right; the report shows the message and both
// values, and under them the evidence (empty: none).
template <class L, class R>
void check_ne(const L& left, const R& right, std::string_view message, std::string_view evidence,
              std::source_location where = std::source_location::current()) {
  if (left == right) {
    std::string body = "assertion `left != right` failed: ";
    body += message;
    body += "\n  left: " + detail::show(left);
    body += "\n right: " + detail::show(right);
    detail::raise_failure(body, where, evidence);
  }
}

// The same without evidence.
template <class L, class R>
void check_ne(const L& left, const R& right, std::string_view message,
              std::source_location where = std::source_location::current()) {
  check_ne(left, right, message, std::string_view(), where);
}

// The value of a successful operation; otherwise fails with "MESSAGE: ERROR".
template <class T, class E>
T require(std::expected<T, E> result, std::string_view message,
          std::source_location where = std::source_location::current()) {
  if (!result) {
    std::string body(message);
    body += ": " + detail::describe_error(result.error());
    detail::raise_failure(body, where);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The value of a successful operation; otherwise fails with a generic line and the error.
template <class T, class E>
T require(std::expected<T, E> result,
          std::source_location where = std::source_location::current()) {
  if (!result) {
    detail::raise_failure("required operation failed: " + detail::describe_error(result.error()),
                          where);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace runner
