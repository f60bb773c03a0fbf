#include "kyr/status_answers.hpp"

#include "kyr/cli.hpp"
#include "kyr/daemon.hpp"
#include "kyr/messages.hpp"

namespace kyr {

int answer(std::string_view line, int code) {
  write_stdout(std::string(line) + "\n");
  return code;
}

int not_running() { return answer(not_running_line, exit_not_running); }
int unresponsive() { return answer(unresponsive_line, exit_unresponsive); }

int unresponsive_because(const std::string& reason) {
  write_stderr("kyr: " + reason + "\n");
  return unresponsive();
}

}  // namespace kyr
