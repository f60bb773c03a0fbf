// The look for homes of ended runs; the OS tells whether a run lives and
// whether an entry is a directory of this user's (stale_homes_system.hpp).

#include "harness/cleanup/stale_homes.hpp"

#include <charconv>
#include <mutex>
#include <system_error>

#include "common/remove_tree.hpp"
#include "common/text.hpp"
#include "harness/cleanup/stale_homes_system.hpp"

namespace harness::cleanup {

namespace {

namespace fs = std::filesystem;

// Fixed widths, in hex: every home's name has the same length, which a
// deep TMPDIR can be measured against.
constexpr int space_digits = 16;
constexpr int pid_digits = 8;
constexpr int start_digits = 16;

std::string hex(std::uint64_t value, int digits) {
  std::string text(static_cast<std::size_t>(digits), '0');
  for (int at = digits - 1; at >= 0 && value != 0; --at, value >>= 4) text[at] = "0123456789abcdef"[value & 0xf];
  return text;
}

std::string text_of(const RunMark& mark) {
  return hex(mark.space, space_digits) + "-" + hex(mark.pid, pid_digits) + "-" + hex(mark.start, start_digits);
}

// `digits` hex digits and a '-', which go with them.
bool take_number(std::string_view& rest, int digits, std::uint64_t& value) {
  const auto width = static_cast<std::size_t>(digits);
  if (rest.size() <= width || rest[width] != '-') return false;
  for (std::size_t at = 0; at < width; ++at) {
    const char c = rest[at];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + width, value, 16);
  if (error != std::errc{} || end != rest.data() + width) return false;
  rest.remove_prefix(width + 1);
  return true;
}

void say(const std::string& line) { detail::write_to_standard_error("brain_split: " + line + "\n"); }

// Only a run proved ended gives its homes up; a mark of another pid space
// names no process that could be looked at from here.
bool left_by_an_ended_run(const fs::path& entry, const RunMark& own, RunMark& mark) {
  const auto found = mark_in(common::path_to_utf8(entry.filename()));
  if (!found || found->space != own.space || *found == own) return false;
  mark = *found;
  return detail::state_of(mark) == detail::RunState::ended && detail::is_own_directory(entry);
}

void remove_stale_homes_in(const fs::path& folder) {
  const auto own = detail::own_mark();
  if (!own) return;  // no mark of its own to tell runs apart by: nothing proved
  std::error_code error;
  // Listed first: removing while listing may make the listing skip names.
  std::vector<std::pair<fs::path, RunMark>> stale;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    RunMark mark;
    if (left_by_an_ended_run(it->path(), *own, mark)) stale.emplace_back(it->path(), mark);
  }
  for (const auto& [home, mark] : stale) {
    const std::string what = common::path_to_utf8(home) + ", the home of run " + std::to_string(mark.pid) +
                             ", which ended without removing it";
    if (auto removed = common::remove_tree(home)) {
      say("removed " + what);
    } else {
      say("could not remove " + what + ": " + removed.error().describe());
    }
  }
}

}  // namespace

std::expected<std::string, Error> run_mark() {
  static const std::expected<RunMark, Error> own = detail::own_mark();
  if (!own) return std::unexpected(own.error());
  return text_of(*own);
}

std::optional<RunMark> mark_in(std::string_view name) {
  if (!name.starts_with(home_prefix)) return std::nullopt;
  name.remove_prefix(home_prefix.size());
  RunMark mark;
  std::uint64_t pid = 0;
  if (!take_number(name, space_digits, mark.space) || !take_number(name, pid_digits, pid) ||
      !take_number(name, start_digits, mark.start) || name.empty()) {
    return std::nullopt;
  }
  if (pid == 0) return std::nullopt;
  mark.pid = static_cast<Pid>(pid);
  return mark;
}

void remove_stale_homes(const std::filesystem::path& folder) {
  static std::once_flag once;
  std::call_once(once, [&] { remove_stale_homes_in(folder); });
}

}  // namespace harness::cleanup
