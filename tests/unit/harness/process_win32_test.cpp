// The Win32 process layer on real children (tests/fixtures/win32/win32_child.cpp).

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/environment.hpp"
#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "common/wide.hpp"
#include "harness/daemon.hpp"
#include "harness/process/process.hpp"
#include "process_suite.hpp"

namespace harness {
namespace {

using common::UniqueHandle;

std::filesystem::path test_directory() {
  return common::executable_path().value_or(std::filesystem::path()).parent_path();
}

Command child(std::vector<std::string> args, std::vector<EnvVar> env_set = {}) {
  return Command{common::path_to_utf8(test_directory() / L"win32_child.exe"), std::move(args), std::move(env_set)};
}

// The child ends every item it reports with "\0".
std::vector<std::string> items_of(std::string_view out) {
  std::vector<std::string> items;
  while (!out.empty()) {
    const std::size_t end = out.find('\0');
    items.emplace_back(out.substr(0, end));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return items;
}

std::string describe(const std::expected<Captured, RunError>& result) {
  return result ? "exit code " + std::to_string(result->exit_code) + ", stderr: " + result->err
                : result.error().describe();
}

// The environment as the child reports it: UTF-16 entries, each ended by a 0 unit.
std::vector<std::wstring> wide_items_of(std::string_view out) {
  std::wstring units(out.size() / sizeof(wchar_t), L'\0');
  std::memcpy(units.data(), out.data(), units.size() * sizeof(wchar_t));
  std::vector<std::wstring> items;
  for (std::wstring_view rest(units); !rest.empty();) {
    const std::size_t end = rest.find(L'\0');
    items.emplace_back(rest.substr(0, end));
    if (end == std::wstring_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return items;
}

std::wstring name_of(std::wstring_view entry) { return std::wstring(entry.substr(0, entry.find(L'=', 1))); }

int compare_ordinal_ignoring_case(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) -
         CSTR_EQUAL;
}

bool under_wine() {
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// Wine adds variables of its own to every child it starts, and forces SystemRoot.
bool added_by_wine(std::wstring_view entry) {
  if (!under_wine()) return false;
  const std::wstring name = name_of(entry);
  return compare_ordinal_ignoring_case(name.substr(0, 4), L"WINE") == 0 ||
         compare_ordinal_ignoring_case(name, L"SYSTEMDRIVE") == 0 ||
         compare_ordinal_ignoring_case(name, L"SYSTEMROOT") == 0;
}

// Sets a variable of the test process for one test, as the child will inherit it.
class ScopedVariable {
 public:
  ScopedVariable(std::wstring name, const std::wstring& value) : name_(std::move(name)) {
    old_ = common::environment_variable(name_.c_str());
    SetEnvironmentVariableW(name_.c_str(), value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

std::vector<std::wstring> own_environment() {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    entries.emplace_back(text);
    entry += text.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

TEST(Win32Environment, ChildSeesExactlyTheBlockBuilt) {
  // An inherited variable of the same name in other letters, which must give
  // way; names whose order differs between folding to upper and to lower
  // case ("_" lies between the two); and lone surrogates, high and low, in a
  // name and in a value: legal in a Windows environment, they must reach the
  // child as they are, not as U+FFFD.
  const ScopedVariable lower_case_home(L"kyr_home", L"inherited");
  const ScopedVariable underscore(L"BRAIN_SPLIT_TEST_", L"u");
  const ScopedVariable letter(L"brain_split_test_a", L"l");
  const ScopedVariable non_ascii(L"brain_split_test_\u00E9", L"v\u00E4lue \u20AC");
  const std::wstring lone_name = L"brain_split_test_lone_\xD800";
  const std::wstring lone_value = L"high \xD83D then low \xDC00 end";
  const ScopedVariable lone(lone_name, lone_value);
  const std::string home = "C:\\home with space\\\xC3\xBC";

  const auto result = run_to_completion(child({"env"}, {{"KYR_HOME", home}}));
  ASSERT_TRUE(result && result->exit_code == 0) << describe(result);

  std::vector<std::wstring> expected;
  for (const std::wstring& entry : own_environment()) {
    if (compare_ordinal_ignoring_case(name_of(entry), L"KYR_HOME") != 0) expected.push_back(entry);
  }
  expected.push_back(L"KYR_HOME=" + common::widen(home));
  std::stable_sort(expected.begin(), expected.end(), [](const std::wstring& a, const std::wstring& b) {
    return compare_ordinal_ignoring_case(name_of(a), name_of(b)) < 0;
  });
  std::erase_if(expected, added_by_wine);

  std::vector<std::wstring> seen = wide_items_of(result->out);
  const auto homes = std::count_if(seen.begin(), seen.end(), [](const std::wstring& e) {
    return compare_ordinal_ignoring_case(name_of(e), L"KYR_HOME") == 0;
  });
  EXPECT_EQ(homes, 1) << "one KYR_HOME, whatever the spelling of the inherited one";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), lone_name + L"=" + lone_value), 1)
      << "the variable with lone surrogates reached the child altered";
  std::erase_if(seen, added_by_wine);
  EXPECT_EQ(seen, expected);
}

TEST(Win32CommandLine, ChildSeesExactlyTheLineBuiltAndSplitsItBackIntoTheArguments) {
  Command command = child({"args"});
  const std::vector<std::string> awkward = {
      "",
      "plain",
      "two words",
      "tab\there",
      " ",
      R"(quote"inside)",
      R"("leading)",
      R"(say "hi" twice)",
      R"(trailing\)",
      R"(trailing with space\)",
      R"(C:\dir with space\\)",
      R"(two\\"quote)",
      R"(\\server\share)",
      R"(a\\b c\\d)",
      "%PATH%;&|<>^",
      "\xC3\xBCnic\xC3\xB6" "de \xE2\x82\xAC",
  };
  command.args.insert(command.args.end(), awkward.begin(), awkward.end());

  const auto result = run_to_completion(command);
  ASSERT_TRUE(result && result->exit_code == 0) << describe(result);
  const std::vector<std::string> items = items_of(result->out);
  ASSERT_GE(items.size(), 2u) << result->out;
  EXPECT_EQ(items[1], windows_command_line(command.program, command.args));
  EXPECT_EQ(std::vector<std::string>(items.begin() + 2, items.end()), command.args);
}

TEST(Win32RunToCompletion, DrainsAMegabyteOnBothPipesAtOnce) {
  constexpr std::size_t megabyte = 1024 * 1024;
  const auto result = run_to_completion(child({"write", std::to_string(megabyte), "7"}));
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->exit_code, 7u);
  EXPECT_EQ(result->out.size(), megabyte);
  EXPECT_EQ(result->err.size(), megabyte);
  EXPECT_TRUE(result->out == pattern(megabyte, 'a', 26)) << "stdout arrived altered";
  EXPECT_TRUE(result->err == pattern(megabyte, '0', 10)) << "stderr arrived altered";
}

TEST(Win32StartedProcess, ReportsTheExitOfAnEndedChildAndTerminateOnItIsNoError) {
  // 259 is STILL_ACTIVE, what GetExitCodeProcess also says of a running process.
  for (const ExitCode code : {0u, 259u, 4294967295u}) {
    auto process = start_inherited(child({"write", "0", std::to_string(code)}));
    ASSERT_TRUE(process) << process.error().describe();
    const auto exited = process->wait_for_exit();
    ASSERT_TRUE(exited) << exited.error().describe();
    EXPECT_EQ(*exited, code);
    const StillRunning state = process->still_running();
    EXPECT_EQ(state.state, RunState::exited) << code;
    EXPECT_EQ(state.exit_code, code);
    const auto terminated = process->terminate();
    EXPECT_TRUE(terminated) << terminated.error().describe();
  }
}

// Ends a sleeping child however its test ends, through a handle of the test's own.
class EndedAtScopeExit {
 public:
  explicit EndedAtScopeExit(Pid pid) : process_(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid)) {}
  ~EndedAtScopeExit() {
    if (!process_) return;
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), INFINITE);
  }
  EndedAtScopeExit(const EndedAtScopeExit&) = delete;
  EndedAtScopeExit& operator=(const EndedAtScopeExit&) = delete;
  HANDLE get() const { return process_.get(); }

 private:
  UniqueHandle process_;
};

TEST(Win32StartedProcess, TerminateEndsARunningChildWithExitCodeOne) {
  auto process = start_inherited(child({"sleep"}));
  ASSERT_TRUE(process) << process.error().describe();
  const EndedAtScopeExit guard(process->pid());
  EXPECT_NE(process->pid(), 0u);
  EXPECT_EQ(process->still_running().state, RunState::not_exited);
  const auto terminated = process->terminate();
  ASSERT_TRUE(terminated) << terminated.error().describe();
  const auto exited = process->wait_for_exit();
  ASSERT_TRUE(exited) << exited.error().describe();
  EXPECT_EQ(*exited, 1u);
  EXPECT_EQ(process->still_running().state, RunState::exited);
}

TEST(Win32StartedProcess, ReleaseLeavesTheChildRunningAndTheHandleGone) {
  auto process = start_inherited(child({"sleep"}));
  ASSERT_TRUE(process) << process.error().describe();
  const EndedAtScopeExit own(process->pid());
  ASSERT_TRUE(own.get()) << "OpenProcess " << GetLastError();

  process->release();
  EXPECT_EQ(process->still_running().state, RunState::query_failed);
  EXPECT_FALSE(process->terminate());
  EXPECT_FALSE(process->wait_for_exit());
  EXPECT_EQ(WaitForSingleObject(own.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "release ended the child";
}

TEST(Win32StartedProcess, AChildThatNeverReachesItsEntryPointEndsWithDllInitFailed) {
  // What cmake/wine-run takes for a start-up failure inside Wine: Wine starts
  // such a child (CreateProcessW succeeds) and reports its end by this status.
  // Windows would stop for a dialog box about the failed DLL instead.
  if (!under_wine()) GTEST_SKIP() << "Windows shows a dialog box for a DLL that fails to initialise";
  const auto result = run_to_completion(Command{common::path_to_utf8(test_directory() / L"dll_init_child.exe"), {}, {}});
  ASSERT_TRUE(result) << describe(result);
  constexpr ExitCode dll_init_failed = 0xC0000142;
  EXPECT_EQ(result->exit_code, dll_init_failed);
}

// Swaps one of the test program's standard handles for the length of a test.
class ScopedStdHandle {
 public:
  ScopedStdHandle(DWORD which, HANDLE replacement) : which_(which), old_(GetStdHandle(which)) {
    SetStdHandle(which, replacement);
  }
  ~ScopedStdHandle() { SetStdHandle(which_, old_); }
  ScopedStdHandle(const ScopedStdHandle&) = delete;
  ScopedStdHandle& operator=(const ScopedStdHandle&) = delete;

 private:
  DWORD which_;
  HANDLE old_;
};

struct Pipe {
  UniqueHandle read_end;
  UniqueHandle write_end;
};

Pipe make_pipe() {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  EXPECT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0)) << GetLastError();
  return Pipe{UniqueHandle(read_end), UniqueHandle(write_end)};
}

// What the pipe holds, up to `size` bytes; never waits for more.
std::string read_some(const Pipe& pipe, DWORD size) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe.read_end.get(), nullptr, 0, nullptr, &available, nullptr)) return "PeekNamedPipe failed";
  std::string text(std::min(size, available), '\0');
  DWORD got = 0;
  if (!text.empty() && !ReadFile(pipe.read_end.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr)) {
    return "ReadFile failed";
  }
  return text.substr(0, got);
}

TEST(Win32StartedProcess, ChildWritesToTheTestProgramsOwnStreams) {
  const Pipe out = make_pipe();
  const Pipe err = make_pipe();
  std::expected<ExitCode, Error> exited;
  {
    const ScopedStdHandle own_out(STD_OUTPUT_HANDLE, out.write_end.get());
    const ScopedStdHandle own_err(STD_ERROR_HANDLE, err.write_end.get());
    auto process = start_inherited(child({"write", "10", "0"}));
    ASSERT_TRUE(process) << process.error().describe();
    exited = process->wait_for_exit();
  }
  ASSERT_TRUE(exited) << exited.error().describe();
  EXPECT_EQ(*exited, 0u);
  EXPECT_EQ(read_some(out, 10), "abcdefghij");
  EXPECT_EQ(read_some(err, 10), "0123456789");
}

// --- a child's tree ---------------------------------------------------------------

// The members of a "descend" family (win32_child.cpp), taken from its lines as
// they arrive, each held by a handle of the test's own from then on, so that
// its pid stays its own; whatever still runs is ended when this goes.
class Family {
 public:
  Family() = default;
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;
  ~Family() {
    for (auto& [levels, member] : members_) {
      TerminateProcess(member.process.get(), 1);
      WaitForSingleObject(member.process.get(), 5000);
    }
  }

  void feed(std::string_view piece) {
    text_.append(piece);
    for (std::size_t end; (end = text_.find('\n')) != std::string::npos; text_.erase(0, end + 1)) {
      const std::string line = text_.substr(0, end);
      long levels = -1;
      unsigned long pid = 0;
      if (std::sscanf(line.c_str(), "%ld %lu", &levels, &pid) != 2) {
        errors_ += line + "\n";
        continue;
      }
      members_.emplace(levels, Member{static_cast<Pid>(pid),
                                      UniqueHandle(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid))});
    }
  }

  bool has(long levels) const { return members_.count(levels) != 0; }
  Pid pid(long levels) const { return has(levels) ? members_.at(levels).pid : 0; }
  HANDLE process(long levels) const { return has(levels) ? members_.at(levels).process.get() : nullptr; }
  // Lines that name no member: a member's failure to start its child.
  const std::string& errors() const { return errors_; }

 private:
  struct Member {
    Pid pid;
    UniqueHandle process;
  };
  std::string text_;
  std::map<long, Member> members_;
  std::string errors_;
};

bool ends_within(HANDLE process, DWORD milliseconds) {
  return process != nullptr && WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
}

TEST(Win32RunToCompletion, AtItsTimeLimitTheChildEndsWithWhatItStarted) {
  Family family;
  RunLimits limits = limited(std::chrono::seconds(2));
  limits.on_stdout = [&](std::string_view piece) { family.feed(piece); };
  const auto result = run_to_completion(child({"descend", "1", "sleep"}), limits);
  ASSERT_TRUE(result) << describe(result);
  ASSERT_TRUE(family.has(0)) << "the grandchild never reported: " << result->out;
  EXPECT_TRUE(result->ended_at_limit);
  EXPECT_EQ(result->exit_code, 1u);
  EXPECT_TRUE(ends_within(family.process(1), 0)) << "the child outlived its limit";
  EXPECT_TRUE(ends_within(family.process(0), 10'000)) << "what the child started outlived its limit";
}

TEST(Win32RunToCompletion, OutputHeldByALeftoverIsReadOnlyForTheGraceThenJudged) {
  Family family;
  std::string seen;
  RunLimits limits = limited(std::chrono::seconds(60), std::chrono::milliseconds(500));
  limits.on_stdout = [&](std::string_view piece) {
    seen.append(piece);
    family.feed(piece);
  };
  const auto result = run_to_completion(child({"descend", "1", "exit"}), limits);
  ASSERT_TRUE(result) << describe(result);
  EXPECT_FALSE(result->ended_at_limit);
  EXPECT_EQ(result->exit_code, 0u);
  ASSERT_TRUE(family.has(0) && family.has(1)) << result->out << family.errors();
  EXPECT_EQ(result->out, seen) << "what was written before the grace ran out";
  const std::string grandchild = "pid " + std::to_string(family.pid(0)) + " (win32_child.exe)";
  EXPECT_NE(std::find(result->holding_output.begin(), result->holding_output.end(), grandchild),
            result->holding_output.end())
      << testing::PrintToString(result->holding_output);
  EXPECT_FALSE(ends_within(family.process(0), 0)) << "the leftover is named, not ended";
}

// Reads the family's lines from the pipe it writes to until `count` members
// have reported, one has failed, or the family's head has ended.
void read_family(const Pipe& pipe, Family& family, long count, HANDLE head) {
  for (int rounds = 0; rounds < 6000; ++rounds) {
    bool all = true;
    for (long levels = 0; levels < count; ++levels) all = all && family.has(levels);
    if (all || !family.errors().empty() || ends_within(head, 0)) return;
    const std::string piece = read_some(pipe, 4096);
    if (piece.empty()) Sleep(10);
    family.feed(piece);
  }
}

TEST(Win32StartedProcess, TellsItsOwnTreeFromStrangersAndTheGone) {
  const Pipe out = make_pipe();
  std::expected<StartedProcess, Error> head;
  std::expected<StartedProcess, Error> other;
  {
    // Both streams, for both children: a process left over (a member after a
    // failed test, or the console host Wine gives a child, which may outlive
    // it) must not hold the test program's own output open, which CTest
    // waits for.
    const ScopedStdHandle own_out(STD_OUTPUT_HANDLE, out.write_end.get());
    const ScopedStdHandle own_err(STD_ERROR_HANDLE, out.write_end.get());
    head = start_inherited(child({"descend", "2", "sleep"}));
    other = start_inherited(child({"sleep"}));
  }
  ASSERT_TRUE(head) << head.error().describe();
  ASSERT_TRUE(other) << other.error().describe();
  Family family;
  family.feed("2 " + std::to_string(head->pid()) + "\n");
  read_family(out, family, 3, family.process(2));
  ASSERT_TRUE(family.has(1) && family.has(0)) << family.errors();
  const EndedAtScopeExit end_other(other->pid());

  EXPECT_EQ(head->lineage_of(family.pid(1)), Lineage::descendant);
  EXPECT_EQ(head->lineage_of(family.pid(0)), Lineage::descendant);
  EXPECT_EQ(head->lineage_of(head->pid()), Lineage::itself);
  EXPECT_EQ(head->lineage_of(other->pid()), Lineage::stranger);
  EXPECT_EQ(head->lineage_of(GetCurrentProcessId()), Lineage::stranger) << "its parent is no descendant";
  EXPECT_EQ(head->lineage_of(0), Lineage::gone);
  EXPECT_EQ(head->lineage_of(4294967295u), Lineage::gone);

  // The middle member ends: its pid, held by the test, has no running
  // process, and the grandchild, which outlived its parent, has left the tree.
  TerminateProcess(family.process(1), 1);
  ASSERT_TRUE(ends_within(family.process(1), 10'000));
  EXPECT_EQ(head->lineage_of(family.pid(1)), Lineage::gone);
  EXPECT_EQ(head->lineage_of(family.pid(0)), Lineage::stranger);

  // Ended, it keeps its pid while its handle is held.
  ASSERT_TRUE(head->terminate());
  ASSERT_TRUE(head->wait_for_exit());
  EXPECT_EQ(head->lineage_of(head->pid()), Lineage::itself);
}

std::wstring lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
  return text;
}

TEST(Win32ProgramSearch, FindsTheProgramBesideTheTestBeforeTheSystemsOwn) {
  // tests/fixtures/win32 builds the child a second time as hostname.exe.
  const auto result = run_to_completion(Command{"hostname", {"args"}, {}});
  ASSERT_TRUE(result && result->exit_code == 0) << describe(result);
  const std::vector<std::string> items = items_of(result->out);
  ASSERT_GE(items.size(), 2u) << result->out;
  EXPECT_EQ(lower(common::widen(items[0])), lower((test_directory() / L"hostname.exe").native()));
  EXPECT_EQ(items[1], "\"hostname\" args") << "the command line names the program as the command does";

  // Where nothing of the name lies beside the test, the system's own is found.
  const auto system = run_to_completion(Command{"whoami", {}, {}});
  EXPECT_TRUE(system && system->exit_code == 0 && !system->out.empty()) << describe(system);
}

TEST(Win32ProgramSearch, AProgramThatCannotBeFoundFailsTheStart) {
  for (const std::string& program :
       {std::string("brain_split_no_such_program"), common::path_to_utf8(test_directory() / L"no_such_program.exe")}) {
    const auto result = run_to_completion(Command{program, {}, {}});
    ASSERT_FALSE(result) << program;
    EXPECT_EQ(result.error().stage, RunError::Stage::start);
    EXPECT_TRUE(result.error().error.code == ERROR_FILE_NOT_FOUND || result.error().error.code == ERROR_PATH_NOT_FOUND)
        << result.error().describe();
    auto started = start_inherited(Command{program, {}, {}});
    EXPECT_FALSE(started) << program;
  }
}

TEST(Win32ProgramSearch, ReadsPathAsItsOwnUtf16) {
  // Wine cannot name a file with a lone surrogate, so the test shows the fault
  // from the other side: read through UTF-8, a PATH entry with a lone
  // surrogate would turn into the directory with U+FFFD in its place.
  const auto temporary = HomeDirectory::create();
  ASSERT_TRUE(temporary) << temporary.error().describe();
  const std::filesystem::path replaced = temporary->path() / L"dir_\uFFFD";
  const std::wstring lone = (temporary->path() / L"dir_\xD800").native();
  std::filesystem::create_directory(replaced);
  std::filesystem::copy_file(test_directory() / L"win32_child.exe", replaced / L"brain_split_path_probe.exe");
  const Command probe{"brain_split_path_probe", {"args"}, {}};
  {
    const ScopedVariable path(L"PATH", lone);
    const auto result = run_to_completion(probe);
    EXPECT_FALSE(result) << "found through a PATH entry that names another directory: " << describe(result);
  }
  {
    const ScopedVariable path(L"PATH", lone + L";" + replaced.native());
    const auto result = run_to_completion(probe);
    ASSERT_TRUE(result && result->exit_code == 0) << describe(result);
    const std::vector<std::string> items = items_of(result->out);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(lower(common::widen(items[0])), lower((replaced / L"brain_split_path_probe.exe").native()));
  }
}

TEST(Win32LongPath, StartsAProgramWhosePathIsLongerThanMaxPath) {
  const auto temporary = HomeDirectory::create();
  ASSERT_TRUE(temporary) << temporary.error().describe();
  // Made through the "\\?\" form, since the plain file calls refuse paths this long.
  const std::wstring long_form_prefix = LR"(\\?\)";
  const std::wstring level = L"\\" + std::wstring(60, L'd');
  std::wstring deep = long_form_prefix + temporary->path().native();
  while (deep.size() < 2 * MAX_PATH) {
    deep += level;
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << "CreateDirectoryW " << GetLastError();
  }
  const std::wstring exe = deep + L"\\win32_child.exe";
  ASSERT_TRUE(CopyFileW((test_directory() / L"win32_child.exe").c_str(), exe.c_str(), TRUE)) << GetLastError();
  const std::string plain = common::narrow(exe.substr(long_form_prefix.size()));

  const Command command{plain, {"args"}, {{"KYR_HOME", "C:\\home"}}};
  const auto result = run_to_completion(command);
  if (under_wine()) {
    // Wine 8 copies the program's name into a buffer of MAX_PATH characters,
    // whatever its form, and so finds no file; Windows takes the "\\?\" form
    // that the process layer hands it. Here the start must at least fail cleanly.
    ASSERT_FALSE(result) << "Wine started a program over MAX_PATH: make this test expect it everywhere";
    EXPECT_EQ(result.error().stage, RunError::Stage::start);
    GTEST_SKIP() << "Wine cannot start a program whose path is longer than MAX_PATH: "
                 << result.error().describe().substr(0, 60) << "...";
  }
  ASSERT_TRUE(result && result->exit_code == 0) << describe(result);
  const std::vector<std::string> items = items_of(result->out);
  ASSERT_GE(items.size(), 2u) << result->out;
  EXPECT_TRUE(items[0].ends_with(R"(\win32_child.exe)")) << items[0];
  EXPECT_EQ(items[1], windows_command_line(plain, command.args)) << "the command line names the program as given";

  auto started = start_inherited(Command{plain, {"write", "0", "5"}, {}});
  ASSERT_TRUE(started) << started.error().describe();
  const auto exited = started->wait_for_exit();
  ASSERT_TRUE(exited) << exited.error().describe();
  EXPECT_EQ(*exited, 5u);
}

}  // namespace

// "write": stdout and stderr in alternating chunks.
Flood flooding_child(std::size_t size) {
  return Flood{child({"write", std::to_string(size), "0"}), pattern(size, 'a', 26), pattern(size, '0', 10)};
}

}  // namespace harness
