// The run's link to its guardian on Windows, under Wine in the cross build,
// with the real guardian: a guardian that has stopped reading (every thread
// of it suspended) never holds up the run, which says so once on its stderr,
// and once it reads again it catches up, and says that too.
//
// The test process puts itself in a job of its own that allows no
// breakaway, so that the guardian it starts stays in that job: that is how
// it is told from the guardians of other tests running meanwhile.

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/unique_handle.hpp"
#include "harness/home_directory.hpp"
#include "harness/process/process.hpp"
#include "support/eventually.hpp"
#include "support/processes_win32.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::UniqueHandle;

// The run's stderr into a file while it lives; the run looks its stderr up
// at every write.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& file)
      : saved_(GetStdHandle(STD_ERROR_HANDLE)),
        file_(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {
    EXPECT_TRUE(file_) << common::Error::last_os_error("CreateFileW").describe();
    SetStdHandle(STD_ERROR_HANDLE, file_.get());
  }
  ~StderrToFile() { SetStdHandle(STD_ERROR_HANDLE, saved_); }

 private:
  HANDLE saved_;
  UniqueHandle file_;
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The guardian proper of this process: in its job (as the job lists it;
// Wine's IsProcessInJob does not see a process opened by pid in its job),
// and not the first guardian process, which starts it and ends.
std::optional<harness::Pid> own_guardian(HANDLE job) {
  std::vector<std::byte> buffer(64 * 1024);
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, buffer.data(), static_cast<DWORD>(buffer.size()),
                                 nullptr)) {
    return std::nullopt;
  }
  const auto* list = reinterpret_cast<const JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
  const auto* ids =
      reinterpret_cast<const ULONG_PTR*>(buffer.data() + offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList));
  std::set<DWORD> in_job;
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) in_job.insert(static_cast<DWORD>(ids[i]));
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (in_job.contains(entry.th32ProcessID) && _wcsicmp(entry.szExeFile, L"brain_split_guardian.exe") == 0 &&
        entry.th32ParentProcessID != GetCurrentProcessId()) {
      return entry.th32ProcessID;
    }
  }
  return std::nullopt;
}

// Suspended while it lives; resumed when it goes, whatever the test's end.
class Suspended {
 public:
  explicit Suspended(harness::Pid pid) : pid_(pid) { win32_test::set_suspended(pid_, true); }
  ~Suspended() { resume(); }
  void resume() {
    if (pid_ != 0) win32_test::set_suspended(pid_, false);
    pid_ = 0;
  }

 private:
  harness::Pid pid_;
};

TEST(GuardianLinkWin32, ASuspendedGuardianNeverHoldsUpTheRunAndIsSaidOnce) {
  const UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job);
  ASSERT_TRUE(AssignProcessToJobObject(job.get(), GetCurrentProcess()))
      << common::Error::last_os_error("AssignProcessToJobObject").describe();

  test_support::TempDir tmp("guardian_suspended");
  const test_support::ScopedEnv tmp_var("TMP", tmp.path().string());
  const fs::path said = tmp.path().parent_path() / (tmp.path().filename().string() + ".stderr");
  // The guardian starts with the run's first home, before the capture: its
  // stderr, the run's at its start, would hold the file open.
  { auto first = harness::HomeDirectory::create(); ASSERT_TRUE(first) << first.error().describe(); }
  {
    StderrToFile capture(said);
    std::optional<harness::Pid> guardian;
    ASSERT_TRUE(test_support::eventually([&] { return (guardian = own_guardian(job.get())).has_value(); }, 30s, 20ms))
        << "no guardian of this run in its job";
    Suspended stopped(*guardian);

    // Far more than the pipe's buffer holds: each a home made and removed,
    // and now and then a run to completion, as a case's passes are. On a
    // thread, so that a run held up is a failure of this test, not a hang.
    const std::string child = win32_test::program(L"win32_child.exe");
    auto work = std::async(std::launch::async, [&]() -> std::string {
      for (int i = 0; i < 3000; ++i) {
        auto home = harness::HomeDirectory::create();
        if (!home) return home.error().describe();
        if (i % 50 == 0) {
          auto ran = harness::run_to_completion(harness::Command{child, {"write", "0", "0"}, {}});
          if (!ran) return "run to completion";
        }
      }
      return {};
    });
    if (work.wait_for(240s) != std::future_status::ready) {
      ADD_FAILURE() << "sending to a suspended guardian held the run up";
      stopped.resume();
    }
    EXPECT_EQ(work.get(), "");
    stopped.resume();
    // Its next message finds it reading again.
    EXPECT_TRUE(test_support::eventually([&] {
      auto home = harness::HomeDirectory::create();
      return count(read_file(said), "reads again") == 1;
    }, 60s, 20ms)) << "the guardian never read again: " << read_file(said);
  }
  const std::string text = read_file(said);
  fs::remove(said);
  EXPECT_EQ(count(text, "has stopped reading"), 1u) << text;
  EXPECT_EQ(count(text, "warning"), 1u) << "nothing else is said: " << text;
  EXPECT_EQ(fs::directory_iterator(tmp.path()), fs::directory_iterator()) << "a home was left";
}

}  // namespace
