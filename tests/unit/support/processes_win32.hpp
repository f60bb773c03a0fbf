#pragma once

// What the Win32 tests of kyr, taskkill and brain_split need around real
// processes: the programs beside the test, a child's standard handles,
// processes held by handle to watch them end, a process tree with known
// pids, and a `kyr daemon run` in a home of its own. Everything here ends
// what it started, by handle, when it goes.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_handle.hpp"
#include "harness/daemon.hpp"
#include "harness/process/process.hpp"

namespace win32_test {

using namespace std::chrono_literals;
using common::UniqueHandle;
using harness::Pid;

// A program built beside the test executable, as UTF-8.
std::string program(const wchar_t* file_name);

// The null device, read and write, inheritable: a child's standard handle.
UniqueHandle inheritable_null();

// What CreateProcessW needs to give a child these standard handles, which
// it must be let inherit.
STARTUPINFOW with_standard_handles(HANDLE input, HANDLE output, HANDLE error);

// The process with this pid, opened to wait for it and to end it; empty when none exists.
UniqueHandle open_process(Pid pid);
bool has_ended(HANDLE process);
bool ends_within(HANDLE process, std::chrono::milliseconds timeout);

struct Listed {
  Pid pid;
  std::wstring exe;
};
// The live processes whose parent is `parent` (not older than it: pids are reused).
std::vector<Listed> children_of(Pid parent);

// Suspends or resumes every thread of the process.
void set_suspended(Pid pid, bool suspended);

// A tree from tests/fixtures/win32/win32_tree.cpp, started by this test with
// CREATE_NO_WINDOW: `levels` + 1 processes in a chain, each held by handle,
// and under Wine the console hosts beside them. Whatever still runs at the
// end is terminated.
class Tree {
 public:
  explicit Tree(int levels);

  // A process of the tree; terminated when it goes, unless it has ended.
  struct Member {
    Member(Pid pid, UniqueHandle process) : pid(pid), process(std::move(process)) {}
    Member(Member&&) = default;
    Member& operator=(Member&&) = default;
    ~Member();
    Pid pid;
    UniqueHandle process;
  };
  Pid root() const { return members_.front().pid; }
  // The chain, root first; then every other child of a chain member (console hosts).
  const std::vector<Member>& members() const { return members_; }
  const std::vector<Member>& companions() const { return companions_; }

 private:
  std::vector<Member> members_;
  std::vector<Member> companions_;
};

struct Output {
  harness::ExitCode exit_code = 0;
  std::string out;
  std::string err;
};
// Runs a program to its end (stdin the null device, stdout and stderr captured).
Output run(const std::string& program, std::vector<std::string> args,
           std::vector<harness::EnvVar> env_set = {});

// A `kyr daemon run` in a fresh home (or a directory of that name in it);
// terminated and awaited at the end.
class Daemon {
 public:
  explicit Daemon(const std::string& home_name = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::filesystem::path& home() const { return home_path_; }
  harness::StartedProcess& broker() { return broker_; }
  // Waits until brain.ready names a brain other than `old`; nullopt after 30 s.
  std::optional<Pid> wait_for_brain(Pid old = 0);
  // `kyr daemon status` for this home.
  Output status() const;

 private:
  harness::HomeDirectory home_;
  std::filesystem::path home_path_;
  harness::StartedProcess broker_;
};

// `kyr daemon status` for the home.
Output status_of(const std::filesystem::path& home);
bool says_running(const Output& status);

}  // namespace win32_test
