#pragma once

// Pieces that kyr's POSIX files share (system_posix.cpp, anchor_posix.cpp,
// brain_posix.cpp). Not part of the seam in daemon.hpp.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace kyr::posix {

using common::Error;
using common::UniqueFd;

// --- interrupted calls -----------------------------------------------------------

// Makes `call` again for as long as it fails with EINTR: a signal that came
// during the call says nothing about what the call was asked. Not for
// close(), which has let go of the descriptor whatever it returns.
template <class Call>
auto retry_interrupted(Call&& call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// --- the home directory ------------------------------------------------------

// Why the home cannot be used, and with what kyr exits: exit_usage when
// KYR_HOME is missing, wrong or refused (no such directory, not one, not
// ours, not for us to use), exit_failure when the system failed while
// looking (out of descriptors or memory, an I/O error), which says nothing
// about the home.
struct HomeError {
  std::string message;  // one line, without "kyr: " and the line end
  int status = 0;
};

// Opens the home directory for the *at() calls, so that the length of its path
// matters only once.
std::expected<UniqueFd, HomeError> open_home(const std::filesystem::path& home, bool writable);

// What lies in the home is never trusted to be what kyr put there: no call
// below follows a symlink, waits on a FIFO or opens a device, so nothing in
// the home can stall the broker or the status command.

// A home the broker may use: ours, and writable by no one else. A home that
// others may write lets them plant files that kyr then meets.
std::expected<void, HomeError> check_home_is_private(int dir, const std::filesystem::path& home);

// Replaces `name` in `dir` with `text` whole: written to "<name>.tmp", created
// afresh after removing whatever had that name, then renamed over `name`, so
// a reader sees the old text, the new text or no file.
std::expected<void, Error> replace_file(int dir, std::string_view name, std::string_view text);

// Removes `name` from `dir`, whatever its type (a directory if empty); a
// missing one is no error.
std::expected<void, Error> remove_file(int dir, std::string_view name);

// The whole content of a small regular file; a longer file is an error
// (EFBIG), and so is anything but a regular file.
std::expected<std::string, Error> read_small_file(int dir, std::string_view name, std::size_t limit);

// --- the seed anchor's channel -----------------------------------------------
//
// A Unix stream socket in the abstract namespace, named "kyr-anchor-" and 32
// random hex digits; the anchor file in the home holds the name. Why:
// - A socket file in KYR_HOME would bind only while the path fits the 108
//   bytes of sun_path, and KYR_HOME may be longer; binding through a short
//   path would mean chdir or /proc tricks that touch the whole process.
// - A name derived from the home (a hash, or its inode) could be bound first
//   by another user to keep our broker from starting, and a broker left
//   running for a removed home would hold the name of a new one that happens
//   to get the same inode. A fresh random name can be neither.
// - Abstract names are visible to everyone (in /proc/net/unix) and carry no
//   file permissions, so the uid is checked on both ends (SO_PEERCRED): the
//   broker answers only its own user, and the client trusts only a broker of
//   its own user. Abstract names vanish with the socket: a broker killed
//   outright leaves nothing that could refuse a new one.

inline constexpr std::string_view anchor_name_prefix = "kyr-anchor-";

// A new random name.
std::expected<std::string, Error> new_anchor_name();
// True for a name as new_anchor_name makes them.
bool is_anchor_name(std::string_view name);

// Bound, listening, non-blocking socket.
std::expected<UniqueFd, Error> listen_on_anchor(std::string_view name);
// Connected, non-blocking socket; ECONNREFUSED when nothing listens, EAGAIN
// when the listener's queue is full.
std::expected<UniqueFd, Error> connect_to_anchor(std::string_view name);
// The uid of the process at the other end of a connected socket.
std::expected<uid_t, Error> peer_uid(int socket);

// --- the brain ------------------------------------------------------------------

struct BrainProcess {
  pid_t pid = -1;
  UniqueFd pidfd;  // readable once the brain has ended; signals go through it, never to a reused pid
};

// Starts `kyr __brain <broker>` from this executable, with default signal
// dispositions and an empty signal mask; returns once it runs that program.
// Must be called from the broker's main thread: the brain's parent-death
// signal fires when the thread that started it ends.
std::expected<BrainProcess, Error> spawn_brain(pid_t broker_pid, const char* argv0);

// "exited with status 3", "killed by SIGKILL", "killed by SIGSEGV (core dumped)".
std::string describe_exit(const siginfo_t& info);

// --- output -----------------------------------------------------------------------

// Writes all of `text` to `fd`, retrying after EINTR and short writes; the
// error names `what` was written.
std::expected<void, Error> write_all(int fd, std::string_view text, std::string_view what);

}  // namespace kyr::posix
