#include "kyr/status_answers.hpp"

#include "kyr/cli.hpp"
#include "kyr/daemon.hpp"
#include "kyr/messages.hpp"

namespace kyr {

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

int answer(std::string_view line, int code) {
  if (auto written = write_stdout(std::string(line) + "\n"); !written) return failure(written.error());
  return code;
}

int failure(const common::Error& error) {
  write_stderr("kyr: " + error.describe() + "\n");
  return exit_failure;
}

int not_running() { return answer(not_running_line, exit_not_running); }
int unresponsive() { return answer(unresponsive_line, exit_unresponsive); }

int unresponsive_because(const std::string& reason) {
  write_stderr("kyr: " + reason + "\n");
  return unresponsive();
}

bool Reply::add(std::string_view piece) {
  text_.append(piece);
  // Checked after appending, so text_ may pass the limit by one piece before the caller stops.
  return text_.size() <= reply_limit;
}

int Reply::too_long() { return unresponsive_because("the status reply is too long"); }

int Reply::finish() const {
  if (!text_.starts_with(std::string(running_line) + "\n")) return unresponsive();
  if (auto written = write_stdout(text_); !written) return failure(written.error());
  return exit_ok;
}

}  // namespace kyr
