#include "harness/process/command.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/text.hpp"

namespace harness {

namespace {

bool holds_separator(std::string_view name, PathStyle style) {
  if (style == PathStyle::windows) return name.find_first_of("\\/") != std::string_view::npos;
  return name.find('/') != std::string_view::npos;
}

unsigned char ascii_upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

bool ends_with_exe(std::string_view name) {
  constexpr std::string_view exe = ".EXE";
  if (name.size() < exe.size()) return false;
  std::string_view tail = name.substr(name.size() - exe.size());
  return std::equal(tail.begin(), tail.end(), exe.begin(),
                    [](char a, char b) { return ascii_upper(a) == static_cast<unsigned char>(b); });
}

// An argument is quoted only when empty or holding a space or tab. An embedded
// quote is escaped either way: left bare, the child's parser would read it as
// the start of a quoted run.
void append_argument(std::string& line, std::string_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (quote) line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // n backslashes before a quote become 2n+1; elsewhere they stand for themselves.
      if (c == '"') line.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    line += c;
  }
  if (quote) {
    // ...and 2n before the closing quote, so that it still closes.
    line.append(backslashes, '\\');
    line += '"';
  }
}

// One rule for both encodings: the separators and quotes are ASCII, so a
// UTF-16 PATH is split without being converted.
template <class Char>
std::vector<std::basic_string<Char>> split_entries(std::basic_string_view<Char> path_value, PathStyle style) {
  const Char separator = style == PathStyle::windows ? Char(';') : Char(':');
  std::vector<std::basic_string<Char>> entries;
  std::basic_string<Char> current;
  bool in_quotes = false;
  for (Char c : path_value) {
    if (style == PathStyle::windows && c == Char('"')) {
      in_quotes = !in_quotes;
    } else if (c == separator && !in_quotes) {
      if (!current.empty()) entries.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) entries.push_back(std::move(current));
  return entries;
}

// A PATH entry as read: UTF-8 text (which std::filesystem would read in the
// ANSI code page on Windows), or UTF-16 as Windows keeps it.
std::filesystem::path entry_path(const std::string& entry) { return common::path_from_utf8(entry); }
std::filesystem::path entry_path(const std::wstring& entry) { return std::filesystem::path(entry); }

template <class Char>
std::expected<std::filesystem::path, Error> search(std::string_view name,
                                                   std::span<const std::filesystem::path> first_dirs,
                                                   std::basic_string_view<Char> path_value, PathStyle style,
                                                   const std::function<bool(const std::filesystem::path&)>& exists) {
  if (holds_separator(name, style) && (style == PathStyle::posix || ends_with_exe(name))) {
    return common::path_from_utf8(name);
  }

  std::string file_name(name);
  if (style == PathStyle::windows && file_name.find('.') == std::string::npos) file_name += ".exe";
  const std::filesystem::path relative = common::path_from_utf8(file_name);

  auto try_dir = [&](const std::filesystem::path& dir) -> std::optional<std::filesystem::path> {
    // An empty directory would make the candidate relative to the current
    // directory, which is never searched.
    if (dir.empty()) return std::nullopt;
    std::filesystem::path candidate = dir / relative;
    if (exists(candidate)) return candidate;
    return std::nullopt;
  };

  for (const auto& dir : first_dirs) {
    if (auto found = try_dir(dir)) return *found;
  }
  for (const auto& entry : split_entries(path_value, style)) {
    if (auto found = try_dir(entry_path(entry))) return *found;
  }
  // ERROR_FILE_NOT_FOUND is 2 as well, so one code serves both platforms' descriptions.
  static_assert(ENOENT == 2);
  return std::unexpected(Error::from_os(ENOENT, "find program " + std::string(name)));
}

template <class Char>
std::vector<BasicEnvVar<Char>> merge(
    std::span<const BasicEnvVar<Char>> parent, std::span<const BasicEnvVar<Char>> changes,
    const std::function<int(std::basic_string_view<Char>, std::basic_string_view<Char>)>& compare) {
  using Var = BasicEnvVar<Char>;
  auto same_name = [&](const Var& x, const Var& y) { return compare(x.first, y.first) == 0; };

  // A later change of the same name wins, with its own spelling.
  std::vector<Var> set;
  for (const auto& change : changes) {
    std::erase_if(set, [&](const Var& earlier) { return same_name(earlier, change); });
    set.push_back(change);
  }

  std::vector<Var> merged;
  merged.reserve(parent.size() + set.size());
  for (const auto& inherited : parent) {
    const bool replaced =
        std::any_of(set.begin(), set.end(), [&](const Var& change) { return same_name(inherited, change); });
    // Inherited variables that no change touches pass through as they are,
    // even two spellings of one name, which only a POSIX parent can hold.
    if (!replaced) merged.push_back(inherited);
  }
  merged.insert(merged.end(), set.begin(), set.end());

  std::stable_sort(merged.begin(), merged.end(), [&](const Var& x, const Var& y) {
    const int order = compare(x.first, y.first);
    return order != 0 ? order < 0 : x.first < y.first;
  });
  return merged;
}

}  // namespace

std::vector<std::string> split_path_list(std::string_view path_value, PathStyle style) {
  return split_entries(path_value, style);
}
std::vector<std::wstring> split_path_list(std::wstring_view path_value, PathStyle style) {
  return split_entries(path_value, style);
}

std::expected<std::filesystem::path, Error> search_program(
    std::string_view name, std::span<const std::filesystem::path> first_dirs, std::string_view path_value,
    PathStyle style, const std::function<bool(const std::filesystem::path&)>& exists) {
  return search(name, first_dirs, path_value, style, exists);
}
std::expected<std::filesystem::path, Error> search_program(
    std::string_view name, std::span<const std::filesystem::path> first_dirs, std::wstring_view path_value,
    PathStyle style, const std::function<bool(const std::filesystem::path&)>& exists) {
  return search(name, first_dirs, path_value, style, exists);
}

std::string windows_command_line(std::string_view program, std::span<const std::string> args) {
  // The program is read by the child's parser up to the next quote, with no
  // backslash rule, so it is quoted as it stands.
  std::string line = "\"";
  line += program;
  line += '"';
  for (const auto& arg : args) {
    line += ' ';
    append_argument(line, arg);
  }
  return line;
}

// Folding to upper case matches CompareStringOrdinal's ignore-case order, which
// decides where "_" sorts against letters in the Windows environment block.
int compare_names_ascii_ignore_case(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = ascii_upper(static_cast<unsigned char>(a[i]));
    const unsigned char y = ascii_upper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::vector<EnvVar> merge_environment(std::span<const EnvVar> parent, std::span<const EnvVar> changes,
                                      const NameCompare& compare) {
  return merge(parent, changes, compare);
}
std::vector<WideEnvVar> merge_environment(std::span<const WideEnvVar> parent, std::span<const WideEnvVar> changes,
                                          const WideNameCompare& compare) {
  return merge(parent, changes, compare);
}

Error unsearched_own_folder(std::string_view name, const Error& reading_it) {
  Error error = reading_it;
  error.context = "find program " + std::string(name) + ": the folder of this program: " + reading_it.context;
  return error;
}

}  // namespace harness
