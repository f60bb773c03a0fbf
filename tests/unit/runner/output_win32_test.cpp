// The runner's console writer on Windows, on pipes: the UTF-8 bytes as they
// are; and its report files beside standard handles that name nothing, and
// beside each other. (The console side, UTF-16 through WriteConsoleW, needs a
// terminal under Wine: on_terminal.py.)

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "common/environment.hpp"
#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "common/wide.hpp"
#include "harness/process/process.hpp"
#include "harness/process/process_win32.hpp"
#include "support/temp_dir.hpp"

namespace {

const std::string unicode_line = "caf\u00e9 \u2014 \U0001F600 done\n";

std::string beside_this_test(const wchar_t* file_name) {
  const std::filesystem::path folder = common::executable_path().value_or(std::filesystem::path()).parent_path();
  return common::narrow((folder / file_name).native());
}

// The report and the case's own line, through a pipe: the bytes arrive as
// the program wrote them, with and without capture.
TEST(OutputWin32, APipeGetsTheUtf8Bytes) {
  const std::string fixture = beside_this_test(L"runner_fixture.exe");
  for (const std::vector<std::string>& options : {std::vector<std::string>{"--nocapture"},
                                                   std::vector<std::string>{"--show-output"}}) {
    std::vector<std::string> args = {"--exact", "print_unicode"};
    args.insert(args.end(), options.begin(), options.end());
    auto result = harness::run_to_completion(harness::Command{fixture, args, {}});
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_EQ(result->exit_code, 0u) << result->out << result->err;
    EXPECT_NE(result->out.find("\n" + unicode_line), std::string::npos) << result->out;
    EXPECT_EQ(result->out.find('\r'), std::string::npos) << "no newline translation on the way";
  }
}

struct Ended {
  DWORD exit_code = 0;
  std::string err;
};

// The fixture with `output` as its standard output, whatever that value is
// (null: none), stdin the null device and stderr captured.
Ended run_with_output_handle(HANDLE output, const std::vector<std::string>& args) {
  const std::string fixture = beside_this_test(L"runner_fixture.exe");
  std::wstring command_line = common::widen(harness::windows_command_line(fixture, args));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  common::UniqueHandle process;
  common::UniqueHandle err_reader;
  {
    std::lock_guard creating(harness::child_creation_lock());
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe");
    err_reader.reset(read_end);
    const common::UniqueHandle err_writer(write_end);
    SetHandleInformation(err_reader.get(), HANDLE_FLAG_INHERIT, 0);
    const common::UniqueHandle null(CreateFileW(L"\\\\.\\NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                &inherit, OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null.get();
    startup.hStdOutput = output;
    startup.hStdError = err_writer.get();
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info)) {
      throw std::runtime_error(common::Error::last_os_error("CreateProcessW runner_fixture.exe").describe());
    }
    process.reset(info.hProcess);
    CloseHandle(info.hThread);
  }
  auto err = std::async(std::launch::async, [&] {
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(err_reader.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    return text;
  });
  WaitForSingleObject(process.get(), 120'000);
  Ended ended;
  GetExitCodeProcess(process.get(), &ended.exit_code);
  ended.err = err.get();
  return ended;
}

std::string content_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A parent that hands its own handle values over without letting the child
// inherit them gives it values that name nothing there, which the next file
// the child opens may get. The runner puts such a stream on the null device
// before it opens a report file: the report file holds the report alone,
// and the lost console report is no failure. (Wine gives such a child no
// standard handles at all: there this is the missing stream, as is 0.)
TEST(ReportFilesWin32, AStandardOutputThatNamesNothingIsTheNullDevice) {
  test_support::TempDir dir("runner-win32");
  const std::filesystem::path junit = dir.path() / L"report.xml";
  for (const std::uintptr_t value : {0x0u, 0x1f0u, 0x7ff4u}) {
    SCOPED_TRACE(value);
    const Ended ended = run_with_output_handle(reinterpret_cast<HANDLE>(value),
                                               {"--exact", "pass_with_output", "--junit", common::path_to_utf8(junit)});
    EXPECT_EQ(ended.exit_code, 0u) << ended.err;
    EXPECT_EQ(ended.err, "");
    const std::string report = content_of(junit);
    EXPECT_TRUE(report.starts_with("<?xml")) << report;
    EXPECT_NE(report.find("name=\"pass_with_output\""), std::string::npos) << report;
    EXPECT_EQ(report.find("running 1 test"), std::string::npos) << "the console report went into the file";
  }
}

// Two reports written into one file would make both unreadable: one file,
// however named, is refused before either is emptied.
TEST(ReportFilesWin32, LogfileAndJunitNamingOneFileAreRefused) {
  test_support::TempDir dir("runner-win32");
  const std::filesystem::path log = dir.path() / L"report.txt";
  const std::filesystem::path linked = dir.path() / L"linked.xml";
  std::ofstream(log) << "kept";
  ASSERT_TRUE(CreateHardLinkW(linked.c_str(), log.c_str(), nullptr));
  const std::filesystem::path spellings[] = {dir.path() / L"." / L"report.txt", dir.path() / L"REPORT.TXT", linked};
  for (const std::filesystem::path& junit : spellings) {
    SCOPED_TRACE(common::path_to_utf8(junit));
    const std::string log_text = common::path_to_utf8(log);
    const std::string junit_text = common::path_to_utf8(junit);
    const Ended ended =
        run_with_output_handle(nullptr, {"--exact", "pass_quietly", "--logfile", log_text, "--junit", junit_text});
    EXPECT_EQ(ended.exit_code, 101u);
    EXPECT_EQ(ended.err, "error: '--logfile " + log_text + "' and '--junit " + junit_text + "' name the same file\n");
    EXPECT_EQ(content_of(log), "kept");
  }
}

}  // namespace
