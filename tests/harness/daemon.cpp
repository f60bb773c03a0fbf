#include "harness/daemon.hpp"

#include <string>
#include <utility>

#include "runner/check.hpp"

namespace harness {

namespace {

constexpr std::string_view running_phrase = "daemon: running";
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Paths travel as UTF-8 in a Command on every platform.
std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Command daemon_command(const std::filesystem::path& daemon_exe, const std::filesystem::path& home,
                       std::string_view verb) {
  return Command{utf8_of(daemon_exe), {"daemon", std::string(verb)}, {{"KYR_HOME", utf8_of(home)}}, create_no_window};
}

// A failed read of a captured pipe fails the case with the generic report,
// whatever the command was; every other error is the caller's to judge.
void fail_on_read_error(const std::expected<Captured, RunError>& result, std::source_location where) {
  if (!result && result.error().stage == RunError::Stage::read) {
    runner::require(std::expected<void, RunError>(std::unexpected(result.error())), where);
  }
}

}  // namespace

HomeDirectory::HomeDirectory(HomeDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}

// The directory this one held goes with `other`, which removes it in turn.
HomeDirectory& HomeDirectory::operator=(HomeDirectory&& other) noexcept {
  std::swap(path_, other.path_);
  return *this;
}

HomeDirectory::~HomeDirectory() {
  if (!path_.empty()) cleanup::remove_listed_home(path_);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must fall in; the
    // narrowed ranges rule out overlong forms, surrogates and values past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      text += replacement_character;
      ++i;
      continue;
    }
    std::size_t valid = 1;
    while (valid < length && i + valid < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + valid]);
      const unsigned char lo = valid == 1 ? low : 0x80;
      const unsigned char hi = valid == 1 ? high : 0xBF;
      if (next < lo || next > hi) break;
      ++valid;
    }
    if (valid == length) {
      text.append(bytes.substr(i, length));
    } else {
      // One replacement for the maximal subpart; the byte that broke it starts afresh.
      text += replacement_character;
    }
    i += valid;
  }
  return text;
}

DaemonProcess start_daemon(const std::filesystem::path& daemon_exe, const std::filesystem::path& home,
                           std::source_location where) {
  std::expected<cleanup::ListedProcess, Error> started = cleanup::start_listed(daemon_command(daemon_exe, home, "run"));
  cleanup::ListedProcess listed = runner::require(std::move(started), "spawn kyr daemon run", where);
  return DaemonProcess(std::move(listed.process), std::move(listed.entry));
}

bool daemon_reports_running(const std::filesystem::path& daemon_exe, const std::filesystem::path& home,
                            std::source_location where) {
  auto result = run_to_completion(daemon_command(daemon_exe, home, "status"));
  fail_on_read_error(result, where);
  // Neither the exit code nor standard error has a say: the answer is on standard output alone.
  const Captured captured = runner::require(std::move(result), "run kyr daemon status", where);
  return decode_utf8_lossy(captured.out).find(running_phrase) != std::string::npos;
}

void kill_process_tree(Pid pid, std::source_location where) {
  Command command{"taskkill", {"/PID", std::to_string(pid), "/F", "/T"}, {}, create_no_window};
  // What taskkill writes and how it ends are thrown away: the cases rely on
  // nothing it reports.
  fail_on_read_error(run_to_completion(command), where);
}

void stop_daemon(DaemonProcess& daemon) {
  (void)daemon.terminate();
  (void)daemon.wait_for_exit();
}

}  // namespace harness
