#pragma once

// Pieces that kyr's Win32 files share (system_win32.cpp, anchor_win32.cpp,
// brain_win32.cpp, broker_win32.cpp, status_win32.cpp). Not part of the seam
// in daemon.hpp.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/unique_handle.hpp"

namespace kyr::win32 {

using common::Error;
using common::UniqueHandle;

// --- the home directory ------------------------------------------------------

// Which directory a path names, whatever its spelling.
struct DirectoryId {
  DWORD volume = 0;
  std::uint64_t index = 0;
  bool operator==(const DirectoryId&) const = default;
};

struct Home {
  std::filesystem::path path;  // as given
  std::wstring canonical;      // the directory's final path: one spelling for every way of naming it
  DirectoryId id;
};

// Checks that `home` names an existing directory and finds its final path.
// The error is a one-line reason naming KYR_HOME. No handle stays open: the
// home must stay removable while the broker runs.
std::expected<Home, std::string> open_home(const std::filesystem::path& home);

// Whether `home.path` still names the directory it named at the start, with
// the broker's anchor file in it; if not, how it went.
std::optional<std::string> home_gone(const Home& home);

// "KYR_HOME '<path>'", for messages.
std::string quoted_home(const std::filesystem::path& home);

// What lies in the home is never trusted to be what kyr put there: no call
// below follows a link or opens what it did not create.

// Replaces `name` in `dir` with `text` whole: written to "<name>.tmp", created
// afresh after removing whatever had that name, then moved over `name`, so a
// reader sees the old text, the new text or no file.
std::expected<void, Error> replace_file(const std::filesystem::path& dir, std::string_view name,
                                        std::string_view text);

// Removes `name` from `dir`, whatever its type (a directory if empty); a
// missing one is no error.
std::expected<void, Error> remove_file(const std::filesystem::path& dir, std::string_view name);

// --- the seed anchor's channel -----------------------------------------------
//
// A named pipe whose name derives from the home's final path:
// "\\.\pipe\kyr-" and 16 hex digits of its hash. The status command needs
// nothing but KYR_HOME to find it, and finds no pipe at all when no broker
// runs, so it can say "not running" at once. Only the user the broker runs as
// may open it or add instances to it (its DACL names the token's user alone);
// the first instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE, so a pipe
// of the same name made by someone else first makes our broker refuse to start
// rather than join it. (Wine 8 does not enforce that flag; the broker's lock,
// not the pipe, is what keeps two brokers of one home apart.)

std::wstring anchor_pipe_name(const Home& home);

// --- one broker per home -------------------------------------------------------
//
// A named mutex whose name derives from the home's final path as the pipe's
// does, held (never owned: its existence is the lock) while the broker runs.
// A file in the home would do too, but an open file keeps the home from being
// removed; the kernel object goes with the broker however it ends. Its DACL
// names our user alone. (Wine 8 does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE,
// so the pipe alone cannot be the lock there.)

// The lock, or ERROR_ALREADY_EXISTS when another broker of this home holds it.
std::expected<UniqueHandle, Error> take_broker_lock(const Home& home);

// One server instance of the anchor's pipe, waiting for a client or connected
// to one. Heap-held: the system writes into its OVERLAPPED until the connect
// completes or is cancelled.
class AnchorListener {
 public:
  // A new instance of the pipe `name`, overlapped and outbound only, waiting
  // for its client. `first` when no instance of ours exists: the pipe is then
  // made anew, and must not exist already.
  static std::expected<std::unique_ptr<AnchorListener>, Error> open(const std::wstring& name, bool first);
  ~AnchorListener();
  AnchorListener(const AnchorListener&) = delete;
  AnchorListener& operator=(const AnchorListener&) = delete;

  // Signalled once a client has connected (or has come and gone).
  HANDLE event() const { return event_.get(); }

  // True once a client has connected, or has come and gone: either way the
  // instance has served its turn and is answered and replaced.
  bool has_client();

  // Writes the reply; the instance closes when the listener goes. Closing,
  // unlike DisconnectNamedPipe, leaves what was written readable: the client
  // gets the reply, then the end of the pipe.
  void reply(std::string_view text);

 private:
  explicit AnchorListener(UniqueHandle pipe) : pipe_(std::move(pipe)) {}
  std::expected<void, Error> start_connect();

  UniqueHandle pipe_;
  UniqueHandle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  bool connected_ = false;
};

// --- the brain ------------------------------------------------------------------

struct BrainProcess {
  UniqueHandle process;  // held until its successor is published: its pid cannot pass to another process meanwhile
  DWORD pid = 0;
};

// A job object that ends every process in it once its last handle closes,
// with the calling process put into it. Brains started afterwards belong to it
// from their first instruction on, so no moment exists in which a broker
// killed outright would leave one behind.
std::expected<UniqueHandle, Error> enter_kill_on_close_job();

// Starts `kyr __brain <broker>` from this executable, without a console and
// without any of our handles.
std::expected<BrainProcess, Error> spawn_brain(DWORD broker_pid);

// "exited with code 3", "ended by exception 0xC0000005".
std::string describe_exit(DWORD code);

// --- output -----------------------------------------------------------------------

// Writes all of `text` to `handle`; on a console as UTF-16, so that non-ASCII
// text shows whatever the console's code page.
bool write_all(HANDLE handle, std::string_view text);

}  // namespace kyr::win32
