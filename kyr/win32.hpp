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
  DirectoryId id;              // one name for every spelling of its path
};

// Checks that `home` names an existing directory and which one it is.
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

// The whole content of a small file in `dir`, read without following a link
// and refused unless it is a plain file (a planted directory, device or pipe
// is never waited on); a longer file is an error.
std::expected<std::string, Error> read_small_file(const std::filesystem::path& dir, std::string_view name,
                                                  std::size_t limit);

// --- the seed anchor's channel -----------------------------------------------
//
// A named pipe "\\.\pipe\kyr-anchor-" and 32 random hex digits; the anchor
// file in the home holds its name, as the POSIX socket's. Why random: a name
// derived from the home could be worked out, and created first, by another
// user, to keep our broker from starting or to answer its status in its
// place. Only the user the broker runs as may open the pipe or add instances
// to it (its DACL names that user alone, who is also its owner); the first
// instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE (which Wine 8 does
// not enforce). The status command trusts a pipe only when the process that
// serves it runs as its own user and the pipe's owner is that user, both
// checked before it reads a byte.

inline constexpr std::wstring_view anchor_pipe_prefix = L"\\\\.\\pipe\\kyr-anchor-";

// A new random pipe name.
std::expected<std::wstring, Error> new_anchor_pipe_name();
// True for a name as new_anchor_pipe_name makes them.
bool is_anchor_pipe_name(std::wstring_view name);

// The pipe that the home's anchor file names; nothing when the home has no
// anchor file. The error is a one-line reason: the file cannot be read, or
// names no pipe of ours.
std::expected<std::optional<std::wstring>, std::string> published_anchor(const Home& home);

// The pipe opened for reading, once the process that serves it and the
// pipe's owner have proved to be our user. ERROR_FILE_NOT_FOUND: no such
// pipe; ERROR_PIPE_BUSY: every instance is taken; ERROR_ACCESS_DENIED: it
// belongs to another user, or who serves it cannot be told (the error's text
// says which).
std::expected<UniqueHandle, Error> open_anchor(const std::wstring& name);

// Whether a broker of ours serves the pipe that the home's anchor file names,
// waiting up to about a second for one that is busy.
bool our_broker_serves(const Home& home);

// --- one broker per home -------------------------------------------------------
//
// A named mutex in the session's own namespace ("Local\kyr-broker-" and 16
// hex digits of a hash of the home's final path), held (never owned: its
// existence is the lock) while the broker runs, with the same owner-only
// security as the pipe. A file in the home would do too, but an open file
// keeps the home from being removed; the kernel object goes with the broker
// however it ends. The name can be worked out, so another process of the
// same session could take it first: a name that is not ours (its owner is
// another user, or it names an event, a semaphore or any other type of
// object) is left alone and the broker runs without it. Either way, the home
// check comes after: a broker of ours that answers at the pipe the home's
// anchor file names (in another session, or beside a squatted name) keeps a
// second one out. Only the home's owner can write that file.

// The lock, or who holds its name when that is not a broker of ours.
struct BrokerLock {
  UniqueHandle handle;                 // empty when the name is held by someone else
  std::optional<std::string> held_by;  // then: "another user", "an object that is no mutex"
};

// The lock; ERROR_ALREADY_EXISTS when another broker of ours holds it. A
// name held by anything else (another user's mutex, an object of another
// type) gives an empty lock and who holds it: the broker runs without it.
std::expected<BrokerLock, Error> take_broker_lock(const Home& home);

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
// killed outright would leave one behind. ERROR_ACCESS_DENIED when the job
// we already run in refuses to nest another.
std::expected<UniqueHandle, Error> enter_kill_on_close_job();

// Starts `kyr __brain <broker>` from this executable, without a console and
// without any of our handles.
std::expected<BrainProcess, Error> spawn_brain(DWORD broker_pid);

// "exited with code 3", "ended by exception 0xC0000005".
std::string describe_exit(DWORD code);

// --- output -----------------------------------------------------------------------

// Writes all of `text` to `handle`; on a console as UTF-16, so that non-ASCII
// text shows whatever the console's code page. False with the reason in
// GetLastError.
bool write_all(HANDLE handle, std::string_view text);

}  // namespace kyr::win32
