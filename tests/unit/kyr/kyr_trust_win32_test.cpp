// What kyr.exe trusts on Windows (Wine in CI): the status reads only a pipe
// that the home's anchor file names and that our own user serves and owns;
// a lock name that another user took first cannot keep a broker from
// starting; and KYR_HOME is taken as the system holds it, in UTF-16.
//
// Under Wine every process runs as the same user, so "another user" is a
// kernel object whose security descriptor names another owner, which Wine
// lets anyone set; a real Windows refuses that to all but administrators,
// and the server process's own user is checked there too.

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/security_win32.hpp"
#include "common/text.hpp"
#include "common/unique_handle.hpp"
#include "common/wide.hpp"
#include "harness/daemon.hpp"
#include "harness/readiness/readiness.hpp"
#include "support/processes_win32.hpp"

namespace win32_test {
namespace {

namespace fs = std::filesystem;

// Owned by a made-up user, open to everyone (or, `open` false, to no one).
class ForeignSecurity {
 public:
  explicit ForeignSecurity(bool open) {
    const wchar_t* text = open ? L"O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)" : L"O:S-1-5-21-1-2-3-1001D:";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor_, nullptr)) {
      throw std::runtime_error("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    }
    attributes_ = SECURITY_ATTRIBUTES{sizeof attributes_, descriptor_, FALSE};
  }
  ~ForeignSecurity() { LocalFree(descriptor_); }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// A pipe of another user's under `name` that answers the first client with
// `reply` as a broker would: whatever a status that reads it would print.
class SquattingServer {
 public:
  SquattingServer(const std::wstring& name, std::string reply) : reply_(std::move(reply)) {
    ForeignSecurity security(true);
    pipe_.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 4096, 0,
                                 0, security.attributes()));
    if (!pipe_) throw std::runtime_error(common::Error::last_os_error("CreateNamedPipeW").describe());
    event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    server_ = std::thread([this] { serve(); });
  }
  ~SquattingServer() {
    SetEvent(stop_.get());
    server_.join();
  }

 private:
  void serve() {
    OVERLAPPED connect{};
    connect.hEvent = event_.get();
    if (!ConnectNamedPipe(pipe_.get(), &connect) && GetLastError() == ERROR_IO_PENDING) {
      const HANDLE events[] = {event_.get(), stop_.get()};
      if (WaitForMultipleObjects(2, events, FALSE, 30'000) != WAIT_OBJECT_0) {
        CancelIoEx(pipe_.get(), &connect);
        DWORD ignored = 0;
        GetOverlappedResult(pipe_.get(), &connect, &ignored, TRUE);
        return;
      }
    }
    OVERLAPPED write{};
    write.hEvent = event_.get();
    ResetEvent(event_.get());
    DWORD written = 0;
    // Under Wine a write to a client that has already gone may never complete.
    if (!WriteFile(pipe_.get(), reply_.data(), static_cast<DWORD>(reply_.size()), nullptr, &write) &&
        GetLastError() == ERROR_IO_PENDING) {
      const HANDLE events[] = {event_.get(), stop_.get()};
      if (WaitForMultipleObjects(2, events, FALSE, 30'000) != WAIT_OBJECT_0) CancelIoEx(pipe_.get(), &write);
      GetOverlappedResult(pipe_.get(), &write, &written, TRUE);
    }
    // Closed, as a broker closes its end: the client reads the reply, then the end.
    pipe_.reset();
  }

  std::string reply_;
  common::UniqueHandle pipe_;
  common::UniqueHandle event_;
  common::UniqueHandle stop_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::thread server_;
};

std::wstring pipe_name_of(const std::string& random) { return L"\\\\.\\pipe\\kyr-anchor-" + common::widen(random); }

// The anchor file as a broker writes it.
void publish(const fs::path& home, const std::wstring& pipe) {
  std::ofstream(home / "anchor", std::ios::binary) << common::narrow(pipe) << "\n";
}

TEST(KyrTrustWin32, TheStatusReadsOnlyAPipeThatTheHomeNamesAndItsOwnUserServes) {
  const std::string running = "daemon: running\nbroker: pid 4\nbrain: pid 8 (up 1s)\n";
  struct Row {
    std::string name;
    void (*setup)(const fs::path& home);
    bool squatter;  // a pipe of another user's under the name the anchor file gives, answering "running"
    harness::ExitCode exit_code;
    std::string out;
    std::string err;  // a part of it
  };
  const std::string squatted = common::narrow(common::random_hex(16).value());
  const Row rows[] = {
      {"no anchor file", [](const fs::path&) {}, false, 3, "daemon: not running\n", ""},
      {"an anchor file left by a broker ended outright",
       [](const fs::path& home) { publish(home, pipe_name_of("fedcba9876543210fedcba9876543210")); }, false, 3,
       "daemon: not running\n", ""},
      {"a pipe of another user's", [](const fs::path&) {}, true, 4, "daemon: unresponsive\n",
       " is not ours: it is owned by another user (S-1-5-21-1-2-3-1001)"},
      {"an anchor file naming no pipe of ours",
       [](const fs::path& home) { std::ofstream(home / "anchor", std::ios::binary) << "\\\\.\\pipe\\someone-else\n"; },
       false, 4,
       "daemon: unresponsive\n", "the anchor file in KYR_HOME is damaged"},
      {"a directory for an anchor file", [](const fs::path& home) { fs::create_directory(home / "anchor"); }, false, 4,
       "daemon: unresponsive\n", "not a plain file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto home = harness::HomeDirectory::create();
    ASSERT_TRUE(home) << home.error().describe();
    row.setup(home->path());
    std::optional<SquattingServer> squatter;
    if (row.squatter) {
      publish(home->path(), pipe_name_of(squatted));
      squatter.emplace(pipe_name_of(squatted), running);
    }
    const Output status = status_of(home->path());
    EXPECT_EQ(status.exit_code, row.exit_code) << status.out << status.err;
    EXPECT_EQ(status.out, row.out);
    EXPECT_NE(status.err.find(row.err), std::string::npos) << status.err;
  }
}

// kyr's lock name for the home: "Local\kyr-broker-", its volume serial
// number and its file index in hex, as a squatter can work it out.
std::wstring lock_name(const fs::path& home) {
  const common::UniqueHandle dir(CreateFileW(home.c_str(), FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(dir.get(), &info)) throw std::runtime_error("GetFileInformationByHandle");
  wchar_t tag[32];
  swprintf(tag, 32, L"%08lx-%08lx%08lx", info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
  return std::wstring(L"Local\\kyr-broker-") + tag;
}

// A fresh home whose lock name `squat` has taken first. Under Wine a file's
// index is its inode number, which a home removed by a test running beside
// this one hands on at once, while that test's broker may still hold the
// name for a moment: a name found taken is left, with its home, for another.
struct SquattedHome {
  harness::HomeDirectory home;
  common::UniqueHandle squatter;
};
template <class Squat>
SquattedHome squatted_home(Squat&& squat) {
  // Kept until a name is found: a home removed at once would hand its inode to the next.
  std::vector<harness::HomeDirectory> passed_over;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto home = harness::HomeDirectory::create();
    if (!home) throw std::runtime_error(home.error().describe());
    SetLastError(ERROR_SUCCESS);
    common::UniqueHandle squatter(squat(lock_name(home->path()).c_str()));
    if (squatter && GetLastError() != ERROR_ALREADY_EXISTS) return SquattedHome{std::move(*home), std::move(squatter)};
    passed_over.push_back(std::move(*home));
  }
  throw std::runtime_error("every lock name tried was taken already");
}

// A broker of a home whose lock name a squatter holds serves, and a second
// broker of that home is refused by the home check, saying `said` of the lock.
void expect_a_broker_beside_the_squatter(const harness::HomeDirectory& home, std::string_view said) {
  auto broker = harness::start_inherited(harness::Command{
      program(L"kyr.exe"), {"daemon", "run"}, {{"KYR_HOME", common::path_to_utf8(home.path())}}});
  ASSERT_TRUE(broker) << broker.error().describe();
  EXPECT_TRUE(harness::wait_for_new_brain_pid(home.path() / "brain.ready", 0, 30s)) << "the broker never served";
  EXPECT_TRUE(says_running(status_of(home.path())));
  const Output second = run(program(L"kyr.exe"), {"daemon", "run"}, {{"KYR_HOME", common::path_to_utf8(home.path())}});
  EXPECT_EQ(second.exit_code, 1u);
  EXPECT_NE(second.err.find(said), std::string::npos) << "the squatter did not hold kyr's lock name: " << second.err;
  EXPECT_NE(second.err.find("a broker already runs in KYR_HOME"), std::string::npos) << second.err;
  (void)broker->terminate();
  (void)broker->wait_for_exit();
}

// Another user who takes the lock's name first, whether we may open it or
// not, keeps no broker from starting; the home check still keeps a second
// broker of the same home out.
TEST(KyrTrustWin32, ALockNameTakenByAnotherUserBlocksNoBroker) {
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open ? "open to everyone" : "open to no one");
    ForeignSecurity security(open);
    SquattedHome squatted =
        squatted_home([&](const wchar_t* name) { return CreateMutexW(security.attributes(), FALSE, name); });
    expect_a_broker_beside_the_squatter(squatted.home, "is held by another user; only the home check keeps a second broker out");
  }
}

// Set in this process's own environment for one test, as UTF-16, which a
// child started without changes inherits as it is.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    old_ = common::environment_variable(name);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// A lone surrogate is no text at all, but a legal file name and environment
// value on Windows: kyr takes KYR_HOME as the system holds it.
TEST(KyrTrustWin32, AHomeWhoseNameHoldsALoneSurrogateServes) {
  auto root = harness::HomeDirectory::create();
  ASSERT_TRUE(root) << root.error().describe();
  const fs::path home = root->path() / std::wstring{L'h', static_cast<wchar_t>(0xD800), L'm', L'e'};
  if (!CreateDirectoryW(home.c_str(), nullptr)) {
    // Wine 8 has no file names that are not text: it refuses them as not found.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) GTEST_SKIP() << "this system cannot name a file with a lone surrogate";
    FAIL() << "CreateDirectoryW: " << GetLastError();
  }
  const ScopedVariable variable(L"KYR_HOME", home.native());
  auto broker = harness::start_inherited(harness::Command{program(L"kyr.exe"), {"daemon", "run"}, {}});
  ASSERT_TRUE(broker) << broker.error().describe();
  EXPECT_TRUE(harness::wait_for_new_brain_pid(home / "brain.ready", 0, 30s)) << "the broker never served";
  const Output status = run(program(L"kyr.exe"), {"daemon", "status"});
  EXPECT_TRUE(says_running(status)) << status.out << status.err;
  (void)broker->terminate();
  (void)broker->wait_for_exit();
}


// Any object under the lock's name keeps no broker from starting: another
// type of object (an event, a semaphore) answers CreateMutexW with
// ERROR_INVALID_HANDLE, and is a squatter like another user's mutex. The
// home check still keeps a second broker out.
TEST(KyrTrustWin32, ALockNameTakenByAnObjectOfAnotherTypeBlocksNoBroker) {
  struct Row {
    std::string name;
    HANDLE (*make)(const wchar_t* name);
  };
  const Row rows[] = {
      {"an event", [](const wchar_t* name) { return CreateEventW(nullptr, TRUE, FALSE, name); }},
      {"a semaphore", [](const wchar_t* name) { return CreateSemaphoreW(nullptr, 0, 1, name); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SquattedHome squatted = squatted_home(row.make);
    expect_a_broker_beside_the_squatter(squatted.home,
                                        "is held by an object that is no mutex; only the home check keeps a second broker out");
  }
}

// A KYR_HOME that holds a lone surrogate and is wrong (relative, or in the
// unparsed form and missing) is refused as any wrong home is: exit 2 and
// one line, never an abort on the text it cannot convert.
TEST(KyrTrustWin32, AWrongHomeThatIsNoTextIsRefusedLikeAnyWrongHome) {
  auto root = harness::HomeDirectory::create();
  ASSERT_TRUE(root) << root.error().describe();
  const std::wstring lone{static_cast<wchar_t>(0xD800)};
  struct Row {
    std::string name;
    std::wstring kyr_home;
    std::string err;  // what stderr starts with
  };
  const Row rows[] = {
      {"relative", L"rel" + lone + L"home", "kyr: KYR_HOME must be an absolute path, not 'rel\xEF\xBF\xBDhome'\n"},
      {"unparsed and relative", L"\\\\?\\rel" + lone, "kyr: KYR_HOME must be an absolute path, not "},
      {"unparsed and missing", L"\\\\?\\" + root->path().native() + L"\\h" + lone + L"me\\missing", "kyr: KYR_HOME '"},
  };
  for (const Row& row : rows) {
    for (const std::string command : {"run", "status"}) {
      SCOPED_TRACE(row.name + ", " + command);
      const ScopedVariable variable(L"KYR_HOME", row.kyr_home);
      const Output out = run(program(L"kyr.exe"), {"daemon", command});
      EXPECT_EQ(out.exit_code, 2u) << out.out << out.err;
      EXPECT_EQ(out.out, "");
      EXPECT_EQ(out.err.rfind(row.err, 0), 0u) << out.err;
      EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
    }
  }
}

// A launcher's job that forbids nesting (UI limits do, on every Windows
// since 8): kyr goes on without a job for its brains and says so once; the
// brain still ends with the broker.
TEST(KyrTrustWin32, UnderAJobThatRefusesNestingTheBrokerServesWithoutItsJob) {
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{JOB_OBJECT_UILIMIT_HANDLES};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION kill_on_close{};
  kill_on_close.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  const auto launcher_job = [&] {
    common::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job || !SetInformationJobObject(job.get(), JobObjectBasicUIRestrictions, &ui, sizeof ui) ||
        !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &kill_on_close, sizeof kill_on_close)) {
      throw std::runtime_error(common::Error::last_os_error("a launcher job").describe());
    }
    return job;
  };
  const std::wstring kyr = common::widen(program(L"kyr.exe"));
  const auto start_suspended = [&](const std::wstring& args, HANDLE err) {
    std::wstring command_line = L"\"" + kyr + L"\" " + args;
    const UniqueHandle null = inheritable_null();
    STARTUPINFOW startup = with_standard_handles(null.get(), null.get(), err != nullptr ? err : null.get());
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(kyr.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info)) {
      throw std::runtime_error(common::Error::last_os_error("CreateProcessW").describe());
    }
    CloseHandle(info.hThread);
    return UniqueHandle(info.hProcess);
  };
  {
    // Whether this system refuses the nesting at all: a process that never runs is asked first.
    const UniqueHandle job = launcher_job();
    const UniqueHandle probe = start_suspended(L"help", nullptr);
    ASSERT_TRUE(AssignProcessToJobObject(job.get(), probe.get()));
    const UniqueHandle nested(CreateJobObjectW(nullptr, nullptr));
    const bool refused = !AssignProcessToJobObject(nested.get(), probe.get());
    TerminateProcess(probe.get(), 1);
    if (!refused) GTEST_SKIP() << "this system nests a job under one with UI limits";
  }
  auto home = harness::HomeDirectory::create();
  ASSERT_TRUE(home) << home.error().describe();
  const fs::path err_path = home->path() / ".." / (home->path().filename().native() + L".err");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueHandle err(CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(err);
  const ScopedVariable variable(L"KYR_HOME", home->path().native());
  const UniqueHandle job = launcher_job();
  const UniqueHandle broker = start_suspended(L"daemon run", err.get());
  err.reset();
  ASSERT_TRUE(AssignProcessToJobObject(job.get(), broker.get()));
  set_suspended(GetProcessId(broker.get()), false);
  const std::optional<Pid> brain = harness::wait_for_new_brain_pid(home->path() / "brain.ready", 0, 30s);
  EXPECT_TRUE(brain) << "the broker never served";
  EXPECT_TRUE(says_running(status_of(home->path())));
  TerminateProcess(broker.get(), 1);
  WaitForSingleObject(broker.get(), 10'000);
  if (brain) {
    const UniqueHandle brain_process = open_process(*brain);
    EXPECT_TRUE(!brain_process || ends_within(brain_process.get(), 10s)) << "the brain outlived its broker";
  }
  std::ifstream file(err_path, std::ios::binary);
  const std::string said((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  file.close();
  fs::remove(err_path);
  EXPECT_EQ(said.rfind("kyr: the brains run without a job of their own, since the job kyr runs in refuses one "
                       "(AssignProcessToJobObject: ",
                       0),
            0u)
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

}  // namespace
}  // namespace win32_test
